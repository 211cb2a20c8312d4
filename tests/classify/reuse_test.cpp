// Reused classifications (reuse_classifications): the workers' steps against the
// provider stand-in and a throwaway PostgreSQL database.
#include <gtest/gtest.h>

#include "classify/standin.h"
#include "core/config.h"
#include "core/run_state.h"

using standin::account;
using standin::answer;
using standin::json;
using testing_support::queryRows;
using testing_support::queryValue;

namespace {

// The tests mostly give this answer first and kMedia to a later request, so the stored category
// tells whether a page was sent again.
const char* kGaming =
    R"({"category": "Gaming", "summary": "Παιχνίδια online", "status": "Active"})";
const char* kMedia =
    R"({"category": "Media & Streaming", "summary": "Ραδιόφωνο", "status": "Active"})";

// A test stores a page, queues a job for it and lets drain() run the worker step until the job has
// ended. It then looks at the requests the provider got, the page's row, the counters and the log.
// Configuration, queue, counters and account skips are process-wide, so SetUp puts back those that
// would carry over.
class Reuse : public standin::WithProvider<testing_support::DatabaseSuite> {
 protected:
  // Tests with a table of cases call this again for each case, so it must work repeatedly and not
  // only on a fresh fixture.
  void SetUp() override {
    DatabaseSuite::SetUp();
    queryRows(db, "DELETE FROM web_health");
    queryRows(db, "DELETE FROM page_classifications");
    standin::configure({account("acc-one", "token-one")});
    setReuse(true);
    // A skip after a 429 can last until midnight UTC and would keep acc-one out of the following
    // cases.
    forgetAccountSkips();
    provider_->replies(json::array());
  }
  void TearDown() override {
    setReuse(std::nullopt);
    DatabaseSuite::TearDown();
  }

  // Leaving out days clears an age set earlier, so setReuse(true) also goes back to the default
  // age.
  static void setReuse(std::optional<bool> on, std::optional<int64_t> days = std::nullopt) {
    auto live = cfg.write();
    live->ReuseClassifications = on;
    live->ReclassifyAfterDays = days;
  }

  void storePage(const std::string& url) {
    queryRows(db, "INSERT INTO web_health (url, is_up) VALUES ('" + url + "', true)");
  }
  void queueJob(const std::string& url, const std::string& title = "Home",
                const std::string& preview = "Welcome to the page") {
    // Raised before the job is queued, so the count is never lower than the jobs waiting; drain()
    // stops when it reaches zero.
    aiPending.fetch_add(1);
    aiQueue.put(AIJob{url, title, "meta", preview});
  }
  // Steps the worker until every queued job has ended.
  void drain() {
    // At most 100 steps, so a job that never ends fails the checks below instead of hanging the
    // test. The pause callback only counts, which lets tests check for a pause without waiting for
    // one.
    for (int i = 0; i < 100 && aiPending.load() > 0; ++i)
      classifyStep(
          client_, [&] { ++pauses_; }, std::chrono::milliseconds(0));
    // A failed ASSERT leaves only this helper; the test that called drain() goes on.
    ASSERT_EQ(aiPending.load(), 0);
    ASSERT_EQ(aiQueue.size(), 0u);
  }
  // The URLs the provider was asked about, in order.
  std::vector<std::string> asked() const {
    std::vector<std::string> urls;
    for (const auto& request : provider_->requests()) {
      const std::string user = json::parse(request.body)["messages"][1]["content"];
      urls.push_back(user.substr(5, user.find('\n') - 5));
    }
    return urls;
  }
  std::vector<Row> row(const std::string& url) {
    return queryRows(
        db,
        "SELECT category, ai_summary, activity_status FROM web_health WHERE url = '" + url + "'");
  }
  // A category nobody has counted yet is absent from the snapshot and reads as 0.
  int64_t count(const std::string& category) {
    const StatsManager::Counts counts = globalStats.snapshot();
    auto it = counts.find(category);
    return it == counts.end() ? 0 : it->second;
  }

  AIClient client_{provider_->base(), standin::certificates().ca()};
  // SetUp does not reset this, so a test that runs several cases has to do it.
  int pauses_ = 0;
};

// A page classified once, then queued again after a change of the given kind: the
// second job is reused (no request, no pause, no line, counted as it stands) or sent.
TEST_F(Reuse, AnUnchangedPageKeepsItsClassificationAndAnyChangeIsSent) {
  const std::string url = "http://games.ovra/";
  // The change is applied between the two jobs; title and preview belong to the second job only,
  // the first one uses the defaults of queueJob.
  struct Case {
    const char* what;
    std::function<void(Reuse&)> change;
    std::string title = "Home";
    std::string preview = "Welcome to the page";
    bool sent;
  } cases[] = {
      {"nothing changed", [](Reuse&) {}, "Home", "Welcome to the page", false},
      {"the title", [](Reuse&) {}, "Home, new", "Welcome to the page", true},
      {"the preview", [](Reuse&) {}, "Home", "Welcome to the new page", true},
      {"the prompt", [](Reuse&) { cfg.write()->AIPrompt = "Classify."; }, "Home",
       "Welcome to the page", true},
      {"the model",
       [](Reuse&) { standin::configure({account("acc-one", "token-one", "@cf/other/model")}); },
       "Home", "Welcome to the page", true},
      {"the answer is too old",
       [](Reuse& t) {
         // Moves the stored answer into the past instead of waiting: 31 days is too old when no
         // age is configured.
         queryRows(t.db, "UPDATE page_classifications SET answered = now() - interval '31 days'");
       },
       "Home", "Welcome to the page", true},
      {"a shorter age in force",
       [](Reuse& t) {
         // An age of 2 days is in force and the answer is 3 days old, so it no longer counts.
         setReuse(true, 2);
         queryRows(t.db, "UPDATE page_classifications SET answered = now() - interval '3 days'");
       },
       "Home", "Welcome to the page", true},
      {"the page holds the failure result",
       [](Reuse& t) {
         // Only the page's row is changed here; the stored classification stays. A page showing
         // the failure result is sent again even so.
         queryRows(t.db,
                   "UPDATE web_health SET category = 'Other', ai_summary = 'AI "
                   "Classification Failed'");
       },
       "Home", "Welcome to the page", true},
      {"the key was turned off", [](Reuse&) { setReuse(false); }, "Home", "Welcome to the page",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    storePage(url);
    provider_->replies(json::array({answer(kGaming), answer(kMedia)}));
    queueJob(url);
    drain();
    // The first job must really have been sent, with one pause, or the comparison below would
    // prove nothing.
    ASSERT_EQ(asked().size(), 1u);
    ASSERT_EQ(pauses_, 1);
    c.change(*this);
    // From here the counters and the log cover the second job alone, while requests and pauses go
    // on adding up: 2 if it is sent, 1 if it is reused.
    globalStats.Reset();
    testing_support::clearLog();

    queueJob(url, c.title, c.preview);
    drain();
    EXPECT_EQ(asked().size(), c.sent ? 2u : 1u);
    EXPECT_EQ(pauses_, c.sent ? 2 : 1);
    EXPECT_EQ(row(url)[0][0], c.sent ? "Media & Streaming" : "Gaming");
    EXPECT_EQ(count(c.sent ? "Media & Streaming" : "Gaming"), 1);
    EXPECT_EQ(testing_support::logContains("[🤖 AI-TAG] games.ovra"), c.sent);
    // A case that was sent leaves 2 here, and the next one would fail its check for a single
    // pause.
    pauses_ = 0;
    standin::configure({account("acc-one", "token-one")});
  }
}

// A core service keeps its classification too, counted and written as "Core Services".
TEST_F(Reuse, AReusedCoreServiceIsCountedAndWrittenAsOne) {
  const std::string url = "http://router.ovra/";
  storePage(url);
  provider_->replies(json::array({answer(kGaming)}));
  queueJob(url);
  drain();
  // The host becomes a core service only after its page was classified. The prompt stays the
  // default one, because a changed prompt would send the page again.
  standin::configure({account("acc-one", "token-one")}, defaultPrompt,
                     std::vector<std::string>{"router.ovra"});
  globalStats.Reset();
  queueJob(url);
  drain();
  EXPECT_EQ(asked().size(), 1u);
  EXPECT_EQ(count("Core Services"), 1);
  // Only the category is replaced; summary and status are those of the first answer.
  EXPECT_EQ(row(url), (std::vector<Row>{{"Core Services", "Παιχνίδια online", "Active"}}));
}

// Pages never classified go to the provider before pages that changed, whatever the
// order in which the crawl queued them.
TEST_F(Reuse, NewPagesAreSentBeforeChangedOnes) {
  // These two are classified first, so that with a new title they count as changed and not as new.
  for (const char* url : {"http://a.ovra/", "http://b.ovra/"}) storePage(url);
  provider_->replies(json::array({answer(kGaming), answer(kGaming)}));
  queueJob("http://a.ovra/");
  queueJob("http://b.ovra/");
  drain();
  for (const char* url : {"http://new1.ovra/", "http://new2.ovra/"}) storePage(url);
  // Scripting again empties the request record, so asked() below lists only the second round. The
  // answers are all alike because only the order matters.
  provider_->replies(json::array({answer(kMedia), answer(kMedia), answer(kMedia), answer(kMedia)}));
  queueJob("http://a.ovra/", "Changed");
  queueJob("http://new1.ovra/");
  queueJob("http://b.ovra/", "Changed");
  queueJob("http://new2.ovra/");
  drain();
  // Queued as a, new1, b, new2: the new pages move to the front, and each group keeps the order it
  // was queued in.
  EXPECT_EQ(asked(), (std::vector<std::string>{"http://new1.ovra/", "http://new2.ovra/",
                                               "http://a.ovra/", "http://b.ovra/"}));
}

// An account that answers 429 is passed over while reuse is on: until midnight UTC
// for a spent daily allocation (code 3036), a minute otherwise. Without reuse it is
// asked again for the next page.
TEST_F(Reuse, AnAccountThatAnswers429IsSkipped) {
  const std::string daily = R"({"errors":[{"message":"daily free allocation","code":3036}]})";
  const std::string busy = R"({"errors":[{"message":"capacity","code":3040}]})";
  struct Case {
    const char* what;
    std::string body;
    bool reuse;
    bool skipped;
    const char* logged;
  } cases[] = {
      {"daily limit", daily, true, true, "has spent its daily allocation"},
      {"capacity", busy, true, true, "answered 429: skipped for a minute"},
      {"without reuse", daily, false, false, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SetUp();
    // Has to follow SetUp, which turns reuse on.
    setReuse(c.reuse);
    testing_support::clearLog();
    standin::configure({account("acc-one", "token-one"), account("acc-two", "token-two")});
    // With the skip, p1 takes the 429 and an answer and p2 a single answer, three replies in all.
    // Without it, p2 meets acc-one's 429 again, which makes four.
    provider_->replies(
        c.skipped ? json::array({standin::status(429, c.body), answer(kGaming), answer(kGaming)})
                  : json::array({standin::status(429, c.body), answer(kGaming),
                                 standin::status(429, c.body), answer(kGaming)}));
    // Each page is finished before the next is queued, so the skip earned by p1 is already in
    // force for p2.
    for (const char* url : {"http://p1.ovra/", "http://p2.ovra/"}) {
      storePage(url);
      queueJob(url);
      drain();
    }
    std::vector<std::string> paths;
    for (const auto& request : provider_->requests()) paths.push_back(request.path);
    const std::string one = "/client/v4/accounts/acc-one/ai/run/@cf/meta/llama-3-8b-instruct";
    const std::string two = "/client/v4/accounts/acc-two/ai/run/@cf/meta/llama-3-8b-instruct";
    const std::vector<std::string> skipped{one, two, two}, everyOne{one, two, one, two};
    EXPECT_EQ(paths, c.skipped ? skipped : everyOne);
    // Skipped or asked again, the first account does not keep p2 from being classified by the
    // second.
    EXPECT_EQ(row("http://p2.ovra/")[0][0], "Gaming");
    if (c.logged) {
      EXPECT_TRUE(testing_support::logContains(c.logged));
    }
  }
}

}  // namespace
