// The classification worker, one job at a time, against the provider stand-in and a
// throwaway PostgreSQL database.
#include <gtest/gtest.h>

#include <thread>

#include "classify/standin.h"
#include "core/config.h"
#include "core/run_state.h"

using standin::account;
using standin::answer;
using standin::json;
using testing_support::queryRows;
using testing_support::queryValue;

namespace {

const char* kGaming =
    R"({"category": "Gaming", "summary": "Παιχνίδια online", "status": "Active"})";

class Worker : public standin::WithProvider<testing_support::DatabaseSuite> {
 protected:
  void SetUp() override {
    DatabaseSuite::SetUp();
    queryRows(db, "DELETE FROM web_health");
    standin::configure({account("acc-one", "token-one")});
    provider_->replies(json::array());
  }

  // The URL is pasted into the SQL text, so it must not contain a single quote. The three
  // classification columns stay null.
  void storePage(const std::string& url) {
    queryRows(db, "INSERT INTO web_health (url, is_up) VALUES ('" + url + "', true)");
  }
  // What the crawler does when it stores a live page.
  void queueJob(const std::string& url, const std::string& title = "Home") {
    // Raised before the put, because a waiting worker may take the job at once and lower the
    // count.
    aiPending.fetch_add(1);
    aiQueue.put(AIJob{url, title, "meta", "Welcome to the page"});
  }
  // One job handled; the pause sees aiPending still raised.
  void runOne() {
    // The callback compares against this value, which shows that the job counts as pending until
    // the pause is over and is then taken off exactly once.
    int32_t pendingBefore = aiPending.load();
    processAIJob(client_, [&] {
      ++pauses_;
      EXPECT_EQ(aiPending.load(), pendingBefore);
    });
    EXPECT_EQ(aiPending.load(), pendingBefore - 1);
  }
  std::vector<Row> row(const std::string& url) {
    return queryRows(
        db,
        "SELECT category, ai_summary, activity_status FROM web_health WHERE url = '" + url + "'");
  }
  int64_t count(const std::string& category) {
    const StatsManager::Counts counts = globalStats.snapshot();
    auto it = counts.find(category);
    return it == counts.end() ? 0 : it->second;
  }

  AIClient client_{provider_->base(), standin::certificates().ca()};
  int pauses_ = 0;
};

TEST_F(Worker, ClassifiesCountsLogsAndWritesThePage) {
  storePage("http://games.ovra/");
  provider_->replies(json::array({answer(kGaming)}));
  queueJob("http://games.ovra/");
  runOne();
  EXPECT_EQ(row("http://games.ovra/"),
            (std::vector<Row>{{"Gaming", "Παιχνίδια online", "Active"}}));
  EXPECT_EQ(count("Gaming"), 1);
  EXPECT_EQ(pauses_, 1);
  // The host is padded to 25 characters and followed by one space: it has 10 characters here, so
  // 15 + 1 blanks stand before the arrow.
  EXPECT_TRUE(testing_support::logContains("[🤖 AI-TAG] games.ovra                -> [Gaming]"));
}

TEST_F(Worker, AFailedExchangeWritesTheFailureResult) {
  storePage("http://down.ovra/");
  provider_->replies(json::array({standin::status(503)}));
  queueJob("http://down.ovra/");
  runOne();
  EXPECT_EQ(row("http://down.ovra/"),
            (std::vector<Row>{{"Other", "AI Classification Failed", "Active"}}));
  EXPECT_EQ(count("Other"), 1);
}

// A provider outage counts and logs the fixed result as ever, but a row that holds a
// classification from an earlier usable answer keeps its category and summary. The
// row's status becomes the page's "Active": the crawl has just found it alive.
TEST_F(Worker, AnOutageKeepsAnEarlierClassification) {
  const Row none{std::nullopt, std::nullopt, std::nullopt};
  const Row gaming{"Gaming", "Παιχνίδια online", "Active"};
  const Row failed{"Other", "AI Classification Failed", "Active"};
  const json outage = json::array({standin::status(503)});
  const std::vector<std::string> core{"router.ovra"};
  // A failed exchange overwrites the category where the row holds none or one of the two fixed
  // results, failure or insufficient content. "Default Page" with an empty summary is a real
  // answer and stays, so an empty summary alone does not mean unclassified. A core service host
  // still gets its own category. Short content is a verdict on the page, so it replaces "Gaming".
  struct Case {
    const char* what;
    Row before;
    json replies;
    Row after;
    const char* logged;  // the category of the log line and the count
    bool noAccount = false;
    TextList coreServices = std::nullopt;
    std::string title = "Home";
  } cases[] = {
      {"a usable classification, then 503", gaming, outage, gaming, "Other"},
      {"no classification yet", none, outage, failed, "Other"},
      {"an earlier outage", {"Other", "AI Classification Failed", "Down"}, outage, failed, "Other"},
      {"too little content before",
       {"Other", "Insufficient content.", "Active"},
       outage,
       failed,
       "Other"},
      {"classified, then marked down, back without an answer",
       {"Gaming", "Παιχνίδια online", "Down"},
       outage,
       gaming,
       "Other"},
      {"a usable answer with an empty summary",
       {"Default Page", "", ""},
       outage,
       {"Default Page", "", "Active"},
       "Other"},
      {"a 200 reply with no object in it", gaming,
       json::array({answer("I cannot classify this page.")}), gaming, "Other"},
      {"no account configured", gaming, json::array(), gaming, "Other", true},
      {"a core service keeps its summary",
       gaming,
       outage,
       {"Core Services", "Παιχνίδια online", "Active"},
       "Core Services",
       false,
       core},
      {"a usable answer replaces the earlier one",
       gaming,
       json::array({answer(R"({"category": "Media & Streaming", "summary": "Ραδιόφωνο"})")}),
       {"Media & Streaming", "Ραδιόφωνο", ""},
       "Media & Streaming"},
      {"too little content now is no outage",
       gaming,
       outage,
       {"Other", "Insufficient content.", "Active"},
       "Other",
       false,
       std::nullopt,
       ""},
  };
  const std::string url = "http://router.ovra/";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    queryRows(db, "DELETE FROM web_health");
    // Null has to be written as the bare word NULL; in quotes it would be stored as text.
    auto literal = [](const std::optional<std::string>& v) {
      return v ? "'" + *v + "'" : std::string("NULL");
    };
    queryRows(db,
              "INSERT INTO web_health (url, is_up, category, ai_summary, activity_status) "
              "VALUES ('" +
                  url + "', true, " + literal(c.before[0]) + ", " + literal(c.before[1]) + ", " +
                  literal(c.before[2]) + ")");
    standin::configure(c.noAccount ? std::vector<CFCredential>{}
                                   : std::vector<CFCredential>{account("acc-one", "token-one")},
                       defaultPrompt, c.coreServices);
    provider_->replies(c.replies);
    globalStats.Reset();
    testing_support::clearLog();
    // Queued by hand because the preview must vary: an empty title with the 5 bytes of "short"
    // falls under the content limit, while the other cases pass it by their title.
    aiPending.fetch_add(1);
    aiQueue.put(AIJob{url, c.title, "meta", c.title.empty() ? "short" : "Welcome to the page"});
    runOne();
    EXPECT_EQ(row(url), std::vector<Row>{c.after});
    EXPECT_EQ(count(c.logged), 1);
    const std::vector<std::string> lines = testing_support::logLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(std::string("] [🤖 AI-TAG] router.ovra               -> [") +
                                   c.logged + "]"))
        << lines[0];
  }
}

TEST_F(Worker, JobsAfterAStopAreDroppedWithoutCallOrPause) {
  storePage("http://page.ovra/");
  provider_->replies(json::array({answer(kGaming)}));
  for (int i = 0; i < 500; ++i) queueJob("http://page.ovra/");
  stopRequested = 1;
  // Atomic because four threads may run the callback at once; the fixture's pauses_ is a plain
  // int.
  std::atomic<int> pauses{0};
  std::vector<std::thread> workers;
  for (int w = 0; w < 4; ++w)
    workers.emplace_back([&] {
      // Four threads take 125 jobs each, 4 x 125 = 500, so the queue is exactly emptied.
      for (int i = 0; i < 125; ++i) processAIJob(client_, [&] { ++pauses; });
    });
  for (auto& t : workers) t.join();
  // Dropped jobs must lower the count too, or it would stay above zero with nothing left in the
  // queue.
  EXPECT_EQ(aiPending.load(), 0);
  EXPECT_EQ(aiQueue.size(), 0u);
  EXPECT_EQ(pauses.load(), 0);
  EXPECT_TRUE(provider_->requests().empty());
  EXPECT_TRUE(testing_support::logLines().empty());
  EXPECT_TRUE(globalStats.snapshot().empty());
  EXPECT_EQ(row("http://page.ovra/"),
            (std::vector<Row>{{std::nullopt, std::nullopt, std::nullopt}}));
}

TEST_F(Worker, CoreServiceHostIsComparedWithoutPortDotOrCapitals) {
  standin::configure({account("acc-one", "token-one")}, defaultPrompt,
                     std::vector<std::string>{"wiki.ovra", "router.ovra"});
  // Without port, final dot and capitals this is router.ovra, the second entry. The log keeps the
  // host's own spelling and its dot, but not the port.
  const std::string url = "http://ROUTER.Ovra.:8080/admin";
  storePage(url);
  provider_->replies(json::array({answer(kGaming)}));
  queueJob(url);
  runOne();
  EXPECT_EQ(row(url), (std::vector<Row>{{"Core Services", "Παιχνίδια online", "Active"}}));
  EXPECT_EQ(count("Core Services"), 1);
  // The job is counted once, under the final category, not under the one the provider gave.
  EXPECT_EQ(count("Gaming"), 0);
  EXPECT_TRUE(
      testing_support::logContains("[🤖 AI-TAG] ROUTER.Ovra.              -> [Core Services]"));
}

TEST_F(Worker, GreekHostIsLowerCasedAndPaddedByCharacters) {
  standin::configure({account("acc-one", "token-one")}, defaultPrompt,
                     std::vector<std::string>{"πυλη.ovra"});
  provider_->replies(json::array({answer(kGaming)}));
  queueJob("http://ΠΥΛΗ.ovra/");
  runOne();
  EXPECT_EQ(count("Core Services"), 1);
  // This host has 9 characters in 13 bytes. Padding to 25 characters gives 16 blanks plus the
  // separator; counting bytes would give 4 fewer.
  EXPECT_TRUE(testing_support::logContains(
      "[🤖 AI-TAG] ΠΥΛΗ.ovra                 -> [Core Services]"));
}

TEST_F(Worker, CoreServiceEntriesAreTakenAsWritten) {
  // Only the page's host is normalised, not the configured entries. None of these three equals
  // router.ovra, because of a capital, a final dot and a leading space.
  standin::configure({account("acc-one", "token-one")}, defaultPrompt,
                     std::vector<std::string>{"Router.ovra", "router.ovra.", " router.ovra"});
  storePage("http://router.ovra/");
  provider_->replies(json::array({answer(kGaming)}));
  queueJob("http://router.ovra/");
  runOne();
  EXPECT_EQ(row("http://router.ovra/")[0][0], "Gaming");
  EXPECT_FALSE(isCoreService("router.ovra"));
  EXPECT_TRUE(isCoreService("Router.ovra"));
}

TEST_F(Worker, IPv6LiteralHostLosesItsBrackets) {
  standin::configure({account("acc-one", "token-one")}, defaultPrompt,
                     std::vector<std::string>{"fd00::1"});
  provider_->replies(json::array({answer(kGaming)}));
  // The colons inside the brackets belong to the address; only :81 is the port.
  queueJob("http://[FD00::1]:81/");
  runOne();
  EXPECT_EQ(count("Core Services"), 1);
  EXPECT_TRUE(
      testing_support::logContains("[🤖 AI-TAG] FD00::1                   -> [Core Services]"));
}

TEST_F(Worker, AMissingRowIsStillCountedAndLogged) {
  provider_->replies(json::array({answer(kGaming)}));
  queueJob("http://gone.ovra/");
  runOne();
  EXPECT_EQ(count("Gaming"), 1);
  // No row was stored for this URL, and the job's write does not insert one, so the table stays
  // empty.
  EXPECT_EQ(queryValue(db, "SELECT count(*) FROM web_health"), "0");
  std::vector<std::string> lines = testing_support::logLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[🤖 AI-TAG] gone.ovra                 -> [Gaming]"),
            std::string::npos);
}

TEST_F(Worker, ALongHostIsNeverCut) {
  // At 38 characters this is wider than the 25-character column, so it is printed whole with just
  // the one separating space.
  const std::string host = "a-rather-long-host-name.community.ovra";
  provider_->replies(json::array({answer(kGaming)}));
  queueJob("http://" + host + "/");
  runOne();
  EXPECT_TRUE(testing_support::logContains("[🤖 AI-TAG] " + host + " -> [Gaming]"));
}

TEST_F(Worker, AStopDuringClassificationStillFinishesTheJob) {
  storePage("http://slow.ovra/");
  standin::configure({account("acc-one", "token-one"), account("acc-two", "token-two")});
  json held = standin::status(500);
  held["delay"] = 0.5;
  provider_->replies(json::array({held, answer(kGaming)}));
  queueJob("http://slow.ovra/");
  // runOne would block this thread, which has to raise the stop while the job runs.
  std::thread worker([&] { processAIJob(client_, [&] { ++pauses_; }); });
  // The stop arrives while the first account's request is open.
  while (provider_->requests().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  stopRequested = 1;
  worker.join();
  // The second account's usable answer stays unused, because after a stop no further account is
  // asked.
  EXPECT_EQ(provider_->requests().size(), 1u);
  // A job already begun is carried through, unlike jobs taken up after a stop: the result is
  // written, counted and followed by the pause.
  EXPECT_EQ(row("http://slow.ovra/"),
            (std::vector<Row>{{"Other", "AI Classification Failed", "Active"}}));
  EXPECT_EQ(count("Other"), 1);
  EXPECT_EQ(pauses_, 1);
  EXPECT_EQ(aiPending.load(), 0);
}

}  // namespace
