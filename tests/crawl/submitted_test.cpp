// Submitted URLs against a real PostgreSQL.
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>

#include "core/run_state.h"
#include "crawl/crawl.h"
#include "support/support.h"

using namespace testing_support;

namespace {

class SubmittedUrls : public DatabaseSuite {
 protected:
  void SetUp() override {
    queryRows(db, "TRUNCATE zones, dns_records, submitted_urls RESTART IDENTITY");
    DatabaseSuite::SetUp();
  }

  std::vector<SpiderJob> takeQueued() {
    std::vector<SpiderJob> jobs;
    while (spiderQueue.size() > 0) jobs.push_back(spiderQueue.take());
    return jobs;
  }
};

TEST_F(SubmittedUrls, QueuesUsableRowsAndKeepsTheRest) {
  queryRows(db,
            "INSERT INTO submitted_urls (url) VALUES ('http://Node.EXAMPLE:8080/Path?sid=1'), "
            "('ftp://files.h/x'), ('host/path'), ('mailto:a@b.c'), (NULL), "
            "('http://node.example/other')");
  processSubmittedURLs();

  std::map<std::string, SpiderJob> jobs;
  for (auto& job : takeQueued()) jobs[job.CurrentURL] = job;
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_EQ(spiderPending.load(), 3);

  const SpiderJob& upper = jobs.at("http://Node.EXAMPLE:8080/Path?sid=1");  // kept as submitted
  EXPECT_EQ(upper.BaseHost, "node.example");
  EXPECT_EQ(upper.Depth, 0);
  EXPECT_EQ(jobs.at("http://node.example/other").RecordID, upper.RecordID);  // one record per host
  EXPECT_EQ(jobs.at("ftp://files.h/x").BaseHost, "files.h");

  // A queued row stays until its job has ended (a crash before would lose it), and
  // leaves the table then; a job that came from no submission deletes nothing.
  EXPECT_EQ(queryValue(db, "SELECT count(*) FROM submitted_urls"), "6");
  submittedJobEnded(SpiderJob{upper.RecordID, "http://node.example/other", "node.example", 1});
  submittedJobEnded(SpiderJob{upper.RecordID, "http://elsewhere.example/", "elsewhere.example", 0});
  EXPECT_EQ(queryValue(db, "SELECT count(*) FROM submitted_urls"), "6");
  for (const auto& [url, job] : jobs) submittedJobEnded(job);
  EXPECT_EQ(
      queryValue(db,
                 "SELECT string_agg(coalesce(url, 'NULL'), ' ' ORDER BY id) FROM submitted_urls"),
      "host/path mailto:a@b.c NULL");
  EXPECT_EQ(
      queryValue(db,
                 "SELECT string_agg(r.hostname || '/' || r.record_type || '/' || r.value || '/' || "
                 "z.dns_server_ip, ' ' ORDER BY r.hostname) FROM dns_records r "
                 "JOIN zones z ON z.id = r.zone_id WHERE z.zone_name = 'custom_submissions'"),
      "files.h/A/Χειροκίνητο/0.0.0.0 node.example/A/Χειροκίνητο/0.0.0.0");
  EXPECT_EQ(queryValue(db, "SELECT id FROM dns_records WHERE hostname = 'node.example'"),
            std::to_string(upper.RecordID));

  for (const auto& [url, job] : jobs) {
    size_t n = 0;
    for (const auto& line : logLines())
      n += line.substr(11) == "[🔗 SUBMIT] Βρέθηκε χειροκίνητο URL: " + url;
    EXPECT_EQ(n, 1u) << url;
  }
  EXPECT_EQ(logLines().size(), 3u);

  // The rows left are read again next time, and still not used.
  processSubmittedURLs();
  EXPECT_TRUE(takeQueued().empty());
  EXPECT_EQ(queryValue(db, "SELECT count(*) FROM submitted_urls"), "3");
}

TEST_F(SubmittedUrls, AHostIsLowerCasedOverAllOfUnicode) {
  queryRows(
      db, "INSERT INTO submitted_urls (url) VALUES ('http://ΠΥΛΗ.Ovra/'), ('http://πυλη.ovra/x')");
  processSubmittedURLs();
  std::vector<SpiderJob> jobs = takeQueued();
  ASSERT_EQ(jobs.size(), 2u);
  EXPECT_EQ(jobs[0].BaseHost, "πυλη.ovra");
  EXPECT_EQ(jobs[1].BaseHost, "πυλη.ovra");
  EXPECT_EQ(jobs[0].RecordID, jobs[1].RecordID);
  EXPECT_EQ(queryValue(db, "SELECT string_agg(hostname, ' ') FROM dns_records"), "πυλη.ovra");
}

TEST_F(SubmittedUrls, EmptyTableWritesNothing) {
  processSubmittedURLs();
  EXPECT_EQ(spiderQueue.size(), 0u);
  EXPECT_EQ(spiderPending.load(), 0);
  EXPECT_EQ(queryValue(db, "SELECT count(*) FROM zones"), "0");
  EXPECT_TRUE(logLines().empty());
}

}  // namespace
