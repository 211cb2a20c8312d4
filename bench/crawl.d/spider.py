"""A minimal Scrapy spider for bench/crawl: from the site roots in BENCH_ROOTS it
follows every link matching BENCH_SCOPE, takes each page's title and text, and writes
the number of pages to BENCH_COUNT at the end."""

import os
import re

import scrapy


class Pages(scrapy.Spider):
    name = "pages"
    start_urls = os.environ["BENCH_ROOTS"].split()
    custom_settings = {"ROBOTSTXT_OBEY": False, "COOKIES_ENABLED": False}
    scope = re.compile(os.environ["BENCH_SCOPE"])
    pages = 0

    def parse(self, response):
        self.pages += 1
        yield {"url": response.url, "title": response.css("title::text").get(default=""),
               "text": " ".join(response.xpath("//body//text()").getall())}
        for href in response.css("a::attr(href)").getall():
            url = response.urljoin(href)
            if self.scope.match(url):
                yield scrapy.Request(url, callback=self.parse)

    def closed(self, reason):
        with open(os.environ["BENCH_COUNT"], "w") as f:
            f.write(str(self.pages))
