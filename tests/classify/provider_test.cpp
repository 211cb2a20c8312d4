// getDeepAnalysis and the provider client against an HTTPS stand-in whose certificate
// the client checks with the test CA.
#include <gtest/gtest.h>

#include "classify/standin.h"
#include "core/run_state.h"

using standin::account;
using standin::answer;
using standin::json;
using standin::status;

namespace {

const std::string kModel = "@cf/meta/llama-3-8b-instruct";
const char* kUsable = R"({"category": "Gaming", "summary": "Παιχνίδια", "status": "Active"})";

// Each test scripts the replies with provider_->replies(), makes one or more calls to
// getDeepAnalysis, then checks both the returned analysis and what provider_->requests() recorded.
// The accounts, the prompt and the stop flag are process-wide, so they are set again before each
// test rather than trusted to be as the last one left them.
class Provider : public standin::WithProvider<> {
 protected:
  void SetUp() override {
    testing_support::resetRunState();
    // Two accounts by default, so that a test can tell whether the first one's reply was used or
    // the second one had to be asked.
    standin::configure({account("acc-one", "token-one"), account("acc-two", "token-two")});
  }
  // The stop test leaves this flag at 1. It is global, and while it is set no request goes out, so
  // it must not outlive the test.
  void TearDown() override { stopRequested = 0; }

  // The default preview, "Welcome", is only 7 bytes, well below the 30 a page without a title
  // needs. The non-empty title is what gets the default call as far as the provider.
  AIAnalysis analyse(const std::string& title = "Home", const std::string& preview = "Welcome") {
    return getDeepAnalysis("http://host.ovra/", title, "meta", preview, client_);
  }

  // Built with the fixture object, before SetUp runs, so provider_ must already exist by then.
  AIClient client_{provider_->base(), standin::certificates().ca()};
};

// Uses EXPECT, not ASSERT, so one wrong field still shows the other two and a loop over cases goes
// on.
void expectResult(const AIAnalysis& got, const std::string& category, const std::string& summary,
                  const std::string& status) {
  EXPECT_EQ(got.Category, category);
  EXPECT_EQ(got.Summary, summary);
  EXPECT_EQ(got.Status, status);
}

// A page whose title is blank needs at least 30 bytes of preview after trimming, or it gets
// "Insufficient content." without a request. Any title that is not blank lifts that limit, as "x"
// with 29 bytes shows.
TEST_F(Provider, ShortContentIsMeasuredInBytesAfterTrimming) {
  const std::string greek15 = "αβγδεζηθικλμνξο";  // 15 letters, 30 bytes
  ASSERT_EQ(greek15.size(), 30u);
  // Trimming covers Unicode white space too: the third case loses U+3000, U+00A0 and U+2003 and is
  // left with 29 bytes, one too few. The zero-width space of the last case stays and adds 3 bytes,
  // giving 32. The Greek text has 15 letters but 30 bytes, so counting letters would wrongly
  // refuse it.
  struct Case {
    std::string title, preview;
    bool asked;
  } cases[] = {
      {"", std::string(29, 'a'), false},
      {" \t\n", std::string(29, 'a'), false},
      {"\u3000", " \u00a0" + std::string(29, 'a') + "\u2003\r\n", false},
      {"", "", false},
      {"x", std::string(29, 'a'), true},
      {"", std::string(30, 'a'), true},
      {"", "  " + std::string(30, 'a') + "  ", true},
      {"", greek15, true},
      {"", std::string(29, 'a') + "\u200b", true},  // a zero-width space is not white space
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("title '" + c.title + "' preview '" + c.preview + "'");
    // Scripting new replies also starts the request record afresh: each asked case expects exactly
    // one request, not a running total.
    provider_->replies(json::array({answer(kUsable)}));
    AIAnalysis got = analyse(c.title, c.preview);
    if (c.asked) {
      expectResult(got, "Gaming", "Παιχνίδια", "Active");
      EXPECT_EQ(provider_->requests().size(), 1u);
    } else {
      expectResult(got, "Other", "Insufficient content.", "Active");
      EXPECT_TRUE(provider_->requests().empty());
    }
  }
}

// A usable reply is waiting in both halves, so a request sent by mistake would show as "Gaming" as
// well as in the record. That record is checked once at the end, for both calls.
TEST_F(Provider, NoAccountOrAStopGivesTheFailureWithoutARequest) {
  provider_->replies(json::array({answer(kUsable)}));
  standin::configure({});
  expectResult(analyse(), "Other", "AI Classification Failed", "Active");

  standin::configure({account("acc-one", "token-one")});
  // The account is valid this time, so the stop flag alone holds the request back.
  stopRequested = 1;
  expectResult(analyse(), "Other", "AI Classification Failed", "Active");
  EXPECT_TRUE(provider_->requests().empty());
}

// A 401 from the first account passes the page to the second, and both requests must carry the
// same bytes; only the path and the bearer token differ.
TEST_F(Provider, AccountsAreTriedInOrderWithOneBodyBuiltOnce) {
  provider_->replies(json::array({status(401), answer(kUsable)}));
  standin::configure({account("acc-one", "token-one"), account("acc-two", "token-two")},
                     "Sort <this> & \"that\"");
  // The input mixes what the encoder must treat specially: HTML characters, the line separators
  // U+2028 and U+2029, control characters, and bytes that are not valid UTF-8.
  AIAnalysis got = getDeepAnalysis("http://host.ovra/?a=1&b=<2>", "T\u2028itle",
                                   "bad\xff\xE2\x82 byte \u2029", "line\none\ttab", client_);
  expectResult(got, "Gaming", "Παιχνίδια", "Active");

  const std::string expected =
      R"({"messages":[{"content":"Sort \u003cthis\u003e \u0026 \"that\"","role":"system"},)"
      R"({"content":"URL: http://host.ovra/?a=1\u0026b=\u003c2\u003e\nTitle: T\u2028itle\n)"
      "Meta: bad\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD byte \\u2029\\nContent: "
      "line\\none\\ttab\",\"role\":\"user\"}]}";
  std::vector<standin::Request> requests = provider_->requests();
  // ASSERT, because the loop below indexes both entries.
  ASSERT_EQ(requests.size(), 2u);
  const char* ids[] = {"acc-one", "acc-two"};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(ids[i]);
    EXPECT_EQ(requests[i].method, "POST");
    EXPECT_EQ(requests[i].path, "/client/v4/accounts/" + std::string(ids[i]) + "/ai/run/" + kModel);
    EXPECT_EQ(requests[i].header("Authorization"),
              "Bearer " + std::string(i == 0 ? "token-one" : "token-two"));
    EXPECT_EQ(requests[i].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[i].body, expected);
  }
}

// The limit counts code points, not bytes: 400 "λ" take 800 bytes, and a cut at 400 bytes would
// leave only 200 of them.
TEST_F(Provider, TitleDescriptionAndPreviewAreSentUpTo400CodePointsEach) {
  provider_->replies(json::array({answer(kUsable)}));
  standin::configure({account("acc-one", "token-one")}, "P");
  std::string greek;
  for (int i = 0; i < 100000; ++i) greek += "λ";
  // A 60 MiB title, a 200,000-byte description and a 1000-byte preview are each cut on their own,
  // so a huge field takes nothing from the others.
  getDeepAnalysis("http://host.ovra/", std::string(60 << 20, 't'), greek, std::string(1000, 'c'),
                  client_);
  std::string l400;
  for (int i = 0; i < 400; ++i) l400 += "λ";
  const std::vector<standin::Request> requests = provider_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].body, R"({"messages":[{"content":"P","role":"system"},)"
                              R"({"content":"URL: http://host.ovra/\nTitle: )" +
                                  std::string(400, 't') + "\\nMeta: " + l400 +
                                  "\\nContent: " + std::string(400, 'c') + R"(","role":"user"}]})");
}

// An empty prompt in the configuration is not sent as an empty system message; a fixed text takes
// its place.
TEST_F(Provider, EmptyPromptSendsTheFixedPrompt) {
  provider_->replies(json::array({answer(kUsable)}));
  standin::configure({account("acc-one", "token-one")}, "");
  analyse();
  std::vector<standin::Request> requests = provider_->requests();
  ASSERT_EQ(requests.size(), 1u);
  json body = json::parse(requests[0].body);
  std::string system = body["messages"][0]["content"];
  EXPECT_EQ(system, "You are an OVRA web classifier. Return ONLY JSON.");
  EXPECT_EQ(system.size(), 49u);
  // The layout of the user message with its escapes undone: four labelled lines, the URL first.
  EXPECT_EQ(body["messages"][1]["content"],
            "URL: http://host.ovra/\nTitle: Home\nMeta: meta\nContent: Welcome");
}

// The first account's reply, and whether it is usable; the second account always
// answers "Media & Streaming".
TEST_F(Provider, RepliesAreCutAndDecodedOrTheNextAccountIsAsked) {
  // The text inside the reply may have prose around its object, but two objects are refused, not
  // reduced to the first. Keys match in any case, and "success": false does not spoil a usable
  // answer. An empty category becomes "Other", while a missing summary or status stays empty.
  // "null" counts as an answer with nothing in it, so the second account is not asked.
  struct Case {
    std::string name;
    json reply;
    AIAnalysis expected;  // empty category: the second account's answer
  } cases[] = {
      {"prose around the object",
       answer("Here you go: {\"category\": \"Gaming\", \"summary\": \"S\", \"status\": \"Active\"} "
              "Enjoy!"),
       {"Gaming", "S", "Active"}},
      {"empty category",
       answer(R"({"category": "", "summary": "S", "status": "Idle"})"),
       {"Other", "S", "Idle"}},
      {"null", answer("null"), {"Other", "", ""}},
      {"success false", answer(kUsable, false), {"Gaming", "Παιχνίδια", "Active"}},
      {"capitalised keys",
       answer(R"({"Category": "Gaming", "SUMMARY": "S"})"),
       {"Gaming", "S", ""}},
      {"capitalised reply keys",
       {{"status", 200}, {"body", json({{"Result", {{"Response", kUsable}}}}).dump()}},
       {"Gaming", "Παιχνίδια", "Active"}},
      {"text after the reply's first value",
       {{"status", 200}, {"body", answer(kUsable)["body"].get<std::string>() + " trailing {"}},
       {"Gaming", "Παιχνίδια", "Active"}},
      {"no brace", answer("I think this is a gaming site."), {}},
      {"two objects", answer(R"({"category": "Gaming"} {"category": "Other"})"), {}},
      {"brace order reversed", answer(R"(} "category" {)"), {}},
      {"number for category", answer(R"({"category": 5})"), {}},
      {"objects separated by a comma",
       answer(R"(x {"category": "Gaming"}, {"category": "Other"} y)"),
       {}},
      {"empty response", answer(""), {}},
      {"response not a text", {{"status", 200}, {"body", R"({"result": {"response": 7}})"}}, {}},
      {"reply not JSON", {{"status", 200}, {"body", "<html>busy</html>"}}, {}},
      {"status 500", status(500, kUsable), {}},
      {"status 429", status(429), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The second answer is ready in every case. Falling through to it shows as another category
    // and a second request.
    provider_->replies(json::array(
        {c.reply,
         answer(R"({"category": "Media & Streaming", "summary": "M", "status": "Active"})")}));
    AIAnalysis got = analyse();
    // Empty works as the marker because no usable answer ends with an empty category: it is turned
    // into "Other".
    bool second = c.expected.Category.empty();
    if (second) {
      expectResult(got, "Media & Streaming", "M", "Active");
    } else {
      expectResult(got, c.expected.Category, c.expected.Summary, c.expected.Status);
    }
    EXPECT_EQ(provider_->requests().size(), second ? 2u : 1u);
  }
}

// One account fails by status and the other by content. Two requests in all means neither is tried
// twice, and the result is the same as with no account at all.
TEST_F(Provider, EveryAccountFailingGivesTheFailureResult) {
  provider_->replies(json::array({status(403), answer("no json here")}));
  expectResult(analyse(), "Other", "AI Classification Failed", "Active");
  EXPECT_EQ(provider_->requests().size(), 2u);
}

// Five of the six accounts cannot be put into a request: a line break in the token, a space in the
// id, the broken escapes %zz and %4, and a model ending in a bare %. Each is passed over without
// using up a reply, and only the sixth is asked.
TEST_F(Provider, AnAccountThatCannotMakeARequestIsSkipped) {
  standin::configure(
      {account("acc-one", "token\r\nX-Injected: yes"), account("acc one", "token-two"),
       account("acc%zz", "token-bad-escape"), account("acc%4", "token-short-escape"),
       account("acc-five", "token-model-escape", "@cf/model%"), account("acc%41six", "token-six")});
  provider_->replies(json::array({answer(kUsable)}));
  expectResult(analyse(), "Gaming", "Παιχνίδια", "Active");
  std::vector<standin::Request> requests = provider_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer token-six");
  // %41 is a complete escape, so it goes out as written, neither decoded to "A" nor escaped again
  // to %2541.
  EXPECT_EQ(requests[0].path, "/client/v4/accounts/acc%41six/ai/run/" + kModel);
  EXPECT_FALSE(requests[0].hasHeader("X-Injected"));
}

TEST_F(Provider, RedirectsAreFollowed) {
  provider_->replies(
      json::array({{{"status", 307}, {"headers", {{"Location", "/moved"}}}, {"body", "see /moved"}},
                   answer(kUsable)}));
  expectResult(analyse(), "Gaming", "Παιχνίδια", "Active");
  std::vector<standin::Request> requests = provider_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].path, "/moved");
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].body, requests[0].body);
}

TEST_F(Provider, AStalledExchangeIsCutAtTheLimit) {
  // A client of its own with a limit of one second, so the test need not wait out the usual limit.
  AIClient quick(provider_->base(), standin::certificates().ca(), std::chrono::milliseconds(1000));
  json stalled = answer(kUsable);
  // Longer than the client's limit, so the first account's usable answer comes too late and the
  // second account is asked.
  stalled["delay"] = 4;
  provider_->replies(json::array(
      {stalled,
       answer(R"({"category": "Media & Streaming", "summary": "M", "status": "Active"})")}));
  auto start = std::chrono::steady_clock::now();
  AIAnalysis got = getDeepAnalysis("http://host.ovra/", "Home", "", "", quick);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  expectResult(got, "Media & Streaming", "M", "Active");
  // At least about a second shows that the first account was given its full limit, with a little
  // slack for timers. Staying under 3 s shows that the client did not sit out the delay of 4.
  EXPECT_GE(seconds, 0.95);
  EXPECT_LT(seconds, 3.0);
  EXPECT_EQ(provider_->requests().size(), 2u);
}

// The reply's first value is read as soon as it is complete: a provider that stalls
// after it costs nothing, whatever the value holds.
TEST_F(Provider, AReplyIsReadToTheEndOfItsFirstValueOnly) {
  // The summary holds a closing brace, an escaped quote and opening brackets. A search for the end
  // of the value that counted brackets inside strings, or took \" for a closing quote, would stop
  // too early or wait for more.
  const char* tricky =
      R"({"category": "Gaming", "summary": "a } and a \" and {[", "status": "Active"})";
  for (const char* response : {kUsable, tricky}) {
    SCOPED_TRACE(response);
    json stalled = answer(response);
    // The connection is held open after the complete reply, so a client that reads to the end of
    // the body would run into its limit.
    stalled["stall"] = 60;
    provider_->replies(json::array({stalled}));
    auto start = std::chrono::steady_clock::now();
    AIAnalysis got = analyse();
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(got.Category, "Gaming");
    EXPECT_LT(seconds, 10.0);  // the stall is 60 s, the exchange limit 30 s
    EXPECT_EQ(provider_->requests().size(), 1u);
  }

  // Plenty after a complete value is never read, so it does no harm.
  json trailing = answer(kUsable);
  // 3 MiB after the value, more than the 1 MiB allowed for the value itself: what follows is not
  // counted against that limit.
  trailing["trailer"] = 3 << 20;
  provider_->replies(json::array({trailing}));
  expectResult(analyse(), "Gaming", "Παιχνίδια", "Active");
}

TEST_F(Provider, AFirstValueAboveOneMebibyteIsUnusable) {
  const std::string second =
      R"({"category": "Media & Streaming", "summary": "M", "status": "Active"})";
  // The limit is 1,048,576 bytes. The first padding leaves 200 of them for the answer and the JSON
  // around it, so the whole value still fits; the second is over the limit by itself.
  struct Case {
    size_t padding;
    bool usable;
  } cases[] = {{(1 << 20) - 200, true}, {(1 << 20) + 1, false}, {3 << 20, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.padding);
    // Blanks inside the response text: read in full, the answer would be usable.
    provider_->replies(
        json::array({answer(kUsable + std::string(c.padding, ' ')), answer(second)}));
    AIAnalysis got = analyse();
    EXPECT_EQ(got.Category, c.usable ? "Gaming" : "Media & Streaming");
    EXPECT_EQ(provider_->requests().size(), c.usable ? 1u : 2u);
  }
}

// The client gets the test CA as in the fixture, so the name in the certificate is what makes the
// connection fail. Without the fixture, the run state has to be reset by hand.
TEST(ProviderClient, ACertificateForAnotherNameIsRefused) {
  testing_support::resetRunState();
  standin::Provider elsewhere("elsewhere");
  AIClient client(elsewhere.base(), standin::certificates().ca());
  elsewhere.replies(json::array({answer(kUsable)}));
  standin::configure({account("acc-one", "token-one")});
  AIAnalysis got = getDeepAnalysis("http://host.ovra/", "Home", "", "", client);
  expectResult(got, "Other", "AI Classification Failed", "Active");
  // The refusal comes during the TLS handshake, before any HTTP request, so the account's token is
  // not sent.
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST(ProviderClient, AnUnknownCertificateAuthorityIsRefused) {
  testing_support::resetRunState();
  standin::Provider provider;
  AIClient client(provider.base());  // the system store does not know the test CA
  provider.replies(json::array({answer(kUsable)}));
  standin::configure({account("acc-one", "token-one")});
  // The only account cannot be reached, so the outcome is the ordinary failure result and not an
  // error of its own.
  AIAnalysis got = getDeepAnalysis("http://host.ovra/", "Home", "", "", client);
  expectResult(got, "Other", "AI Classification Failed", "Active");
  EXPECT_TRUE(provider.requests().empty());
}

}  // namespace
