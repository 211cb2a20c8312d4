// Panel access rules: the file, the networks of allow_from, credentials and the limit
// on failed attempts. The server's use of them is tested end to end (e2e.panel.*).
#include <arpa/inet.h>
#include <crypt.h>
#include <gnutls/crypto.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <cstring>

#include "core/log.h"
#include "panel/access.h"
#include "support/support.h"

using namespace testing_support;

namespace {

// The count of 0 asks for the method's default cost, and the null pointer lets libcrypt take its
// random bytes from the system, so each call gives another salt and another hash. A test can put
// the result into a rules file but cannot compare it with a fixed text.
std::string hashOf(const std::string& password, const char* prefix) {
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  EXPECT_NE(crypt_gensalt_rn(prefix, 0, nullptr, 0, setting, sizeof setting), nullptr);
  crypt_data data{};
  // crypt_r returns a pointer into data, which ends with this function; the conversion to
  // std::string copies the hash out first.
  return crypt_r(password.c_str(), setting, &data);
}

// Gives the 32 bytes of the digest as 64 lowercase digits, the length the rules file demands for
// the sha256 of a token.
std::string sha256Hex(const std::string& text) {
  unsigned char digest[32];
  gnutls_hash_fast(GNUTLS_DIG_SHA256, text.data(), text.size(), digest);
  std::string hex;
  char two[3];
  for (unsigned char b : digest) {
    // The width of two keeps a leading zero: byte 0x0a gives "0a". Without it the text could come
    // out shorter than 64 digits.
    std::snprintf(two, sizeof two, "%02x", b);
    hex += two;
  }
  return hex;
}

std::string basic(const std::string& userAndPassword) {
  // gnutls_datum_t has only a non-const pointer. The encoder just reads through it, so the
  // caller's string stays as it was.
  gnutls_datum_t in{reinterpret_cast<unsigned char*>(const_cast<char*>(userAndPassword.data())),
                    static_cast<unsigned>(userAndPassword.size())};
  gnutls_datum_t out{};
  gnutls_base64_encode2(&in, &out);
  std::string encoded(reinterpret_cast<char*>(out.data), out.size);
  // GnuTLS allocated the output, so gnutls_free must release it, and only after encoded has taken
  // its copy.
  gnutls_free(out.data);
  return "Basic " + encoded;
}

sockaddr_storage address(const char* text) {
  sockaddr_storage s{};
  if (std::strchr(text, ':')) {
    auto* a6 = reinterpret_cast<sockaddr_in6*>(&s);
    a6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, text, &a6->sin6_addr);
  } else {
    auto* a4 = reinterpret_cast<sockaddr_in*>(&s);
    a4->sin_family = AF_INET;
    inet_pton(AF_INET, text, &a4->sin_addr);
  }
  return s;
}

class PanelAccess : public ::testing::Test {
 protected:
  // Log lines, failure counts and remembered passwords belong to the process, not to the fixture.
  // Without this reset, an earlier test could change the line counts and verdicts of a later one.
  void SetUp() override {
    setLogFilePathForTesting(dir.path() + "/daemon.log");
    clearLog();
    panel::resetAccessStateForTesting();
  }
  // Installed rules are process-wide too, so they are taken out of force here and the next test
  // starts with none.
  void TearDown() override {
    panel::installAccessRules(nullptr);
    panel::resetAccessStateForTesting();
  }
  // Writes the file and reads it back through the real loader, without putting the rules in force.
  // The mode is set after the write, so it is exactly the one asked for, whatever the umask.
  Result<std::shared_ptr<const panel::AccessRules>> load(const std::string& text,
                                                         mode_t mode = 0600) {
    writeFile(panel::kAccessFile, text);
    ::chmod(panel::kAccessFile, mode);
    return panel::loadAccessRules(panel::kAccessFile);
  }
  // A failed ASSERT leaves only this helper, not the test that called it: the test goes on with
  // the rules that were in force before.
  void install(const std::string& text) {
    auto loaded = load(text);
    ASSERT_EQ(loaded.error(), "");
    panel::installAccessRules(*loaded);
  }
  // Asks without a ClientClass, so under rules with a readers section an address on either list
  // passes.
  bool allowed(const char* text) {
    sockaddr_storage s = address(text);
    return panel::addressAllowed(reinterpret_cast<sockaddr*>(&s));
  }

  // dir must come before cd, which takes its path from it. Members are destroyed in reverse order,
  // so cd also ends first.
  TempDir dir;
  ChangeDir cd{dir.path()};
};

TEST_F(PanelAccess, AllowFromMatchesAddressesAndNetworksOfBothFamilies) {
  install(R"({"allow_from": ["127.0.0.1", "10.1.0.0/16", "192.168.7.9/24", "2001:db8::/32", "::1",
                             "::ffff:172.16.0.0/108"]})");
  struct Case {
    const char* client;
    bool allowed;
  } cases[] = {
      {"127.0.0.1", true},     {"127.0.0.2", false},       {"10.1.255.3", true},
      {"10.2.0.1", false},     {"192.168.7.200", true},    {"192.168.8.1", false},
      {"2001:db8:5::1", true}, {"2001:db9::1", false},     {"::1", true},
      {"::2", false},          {"::ffff:127.0.0.1", true}, {"::ffff:127.0.0.2", false},
      {"172.16.9.9", true},    {"172.32.0.1", false},
  };
  for (const Case& c : cases) EXPECT_EQ(allowed(c.client), c.allowed) << c.client;

  // One refusal line per address, however many connections.
  EXPECT_FALSE(allowed("127.0.0.2"));
  EXPECT_EQ(logLines().size(), 6u);  // ::ffff:127.0.0.2 is 127.0.0.2
  EXPECT_TRUE(logContains("[⛔ WEB-UI] Connection from 127.0.0.2 refused: not in allow_from"));
}

TEST_F(PanelAccess, NetworkTexts) {
  // A prefix may not exceed 32 for IPv4 or 128 for IPv6, and after a slash there must be digits
  // and nothing else. Host names, short addresses and surrounding spaces are refused rather than
  // completed or trimmed.
  const char* bad[] = {"",           "127.0.0",      "127.0.0.1/33", "::1/129",    "10.0.0.0/",
                       "10.0.0.0/x", "10.0.0.0/08x", "host.ovra",    " 127.0.0.1", "127.0.0.1/-1"};
  for (const char* text : bad) EXPECT_FALSE(panel::parseNetwork(text)) << text;
  // A prefix of 0 is a valid value and must not be taken for a missing one.
  auto n = panel::parseNetwork("0.0.0.0/0");
  ASSERT_TRUE(n);
  EXPECT_EQ(n->prefix, 0u);
  n = panel::parseNetwork("fe80::/10");
  ASSERT_TRUE(n);
  EXPECT_EQ((std::pair{n->family, n->prefix}), (std::pair{AF_INET6, 10u}));
}

TEST_F(PanelAccess, UnusableFilesAreRefusedWithTheReason) {
  // A real hash, so that in the "a:b" row the colon in the name is the only thing to object to.
  const std::string y = hashOf("pw", "$y$");
  // Each row is meant to fail for one reason, and reason is a piece of the expected message. "{}"
  // is a valid object, so the first two rows fail by their mode alone. The misspelt "allow_form"
  // must be an error, since skipping it would drop the restriction its writer wanted. "$6$" is
  // another crypt method, and "$y$j9T$" begins like yescrypt but stops before the hash.
  struct Case {
    std::string text;
    mode_t mode;
    std::string reason;
  } cases[] = {
      {"{}", 0644, "mode 0644 lets others read it; it must be 0600"},
      {"{}", 0640, "mode 0640"},
      {"{", 0600, "parse error"},
      {"[]", 0600, "one JSON object"},
      {R"({"allow_form": ["127.0.0.1"]})", 0600, "unknown key \"allow_form\""},
      {R"({"allow_from": []})", 0600, "nobody could connect"},
      {R"({"allow_from": "127.0.0.1"})", 0600, "\"allow_from\" must be a list"},
      {R"({"allow_from": ["127.0.0.300"]})", 0600, "not an address or network: \"127.0.0.300\""},
      {R"({"users": [{"name": "a", "password": "pw"}]})", 0600,
       "unknown key \"password\" in a user"},
      {R"({"users": [{"name": "a", "password_hash": "pw"}]})", 0600,
       "yescrypt ($y$) or bcrypt ($2b$)"},
      {R"({"users": [{"name": "a", "password_hash": "$6$salt$hash"}]})", 0600, "yescrypt"},
      {R"({"users": [{"name": "a", "password_hash": "$y$j9T$"}]})", 0600, "yescrypt"},
      {R"({"users": [{"name": "a:b", "password_hash": ")" + y + R"("}]})", 0600, "no colon"},
      {R"({"tokens": [{"name": "t", "sha256": "abc"}]})", 0600, "64 hexadecimal digits"},
      {R"({"tls_cert": "cert.pem"})", 0600, "go together"},
      {R"({"readers": "closed"})", 0600, "\"readers\" must be \"open\" or an object"},
      {R"({"readers": ["open"]})", 0600, "\"readers\" must be \"open\" or an object"},
      {R"({"readers": {"server_names": ["a"]}})", 0600,
       "unknown key \"server_names\" in \"readers\""},
      {R"({"readers": {"allow_from": []}})", 0600, "\"readers\": \"allow_from\" is empty"},
      {R"({"readers": {"users": [{"name": "a", "password_hash": "pw"}]}})", 0600,
       "\"readers\": user \"a\": password_hash must be"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto loaded = load(c.text, c.mode);
    EXPECT_FALSE(loaded) << "a file that is there but unusable fails";
    EXPECT_NE(loaded.error().find(c.reason), std::string::npos) << loaded.error();
    // Messages start with the file's name, because the log shows them without other context.
    EXPECT_TRUE(loaded.error().starts_with("panel-access.json: ")) << loaded.error();
  }
  ::unlink(panel::kAccessFile);
  // A missing file is not an error: the load succeeds with a null pointer. The error is asserted
  // first, since the value may be read only after a success.
  auto absent = panel::loadAccessRules(panel::kAccessFile);
  ASSERT_EQ(absent.error(), "");
  EXPECT_EQ(*absent, nullptr) << "no file, no rules";
}

TEST_F(PanelAccess, PasswordsAndTokensAreCheckedAndFailuresLimitedPerAddress) {
  // These rules have no allow_from, so only the credentials and the failure counts decide the
  // verdicts below.
  install(R"({"users": [{"name": "ops", "password_hash": ")" + hashOf("s3cret pass", "$y$") +
          R"("}, {"name": "bee", "password_hash": ")" + hashOf("b:pw", "$2b$") +
          R"("}], "tokens": [{"name": "ci", "sha256": ")" + sha256Hex("tok-123") + R"("}]})");
  using panel::Verdict;
  // Name and password part at the first colon, so "bee:b:pw" is user bee with password "b:pw". In
  // the third row substr(6) cuts off "Basic " and a lowercase scheme takes its place, which must
  // work as well.
  struct Case {
    std::string authorization;
    Verdict verdict;
  } cases[] = {
      {basic("ops:s3cret pass"), Verdict::kAllowed},
      {basic("bee:b:pw"), Verdict::kAllowed},  // a password may hold a colon
      {"basic " + basic("ops:s3cret pass").substr(6), Verdict::kAllowed},
      {"Bearer tok-123", Verdict::kAllowed},
      {"", Verdict::kUnauthorized},  // not counted: how a browser asks for the prompt
  };
  for (const Case& c : cases)
    EXPECT_EQ(panel::authorize("192.0.2.1", c.authorization), c.verdict) << c.authorization;

  // Five failures from one address; then even the right password is refused there.
  const std::string wrong[] = {basic("ops:s3cret pas"), basic("nobody:s3cret pass"),
                               "Bearer tok-124", "Basic !!!", "Digest ops"};
  // A wrong password, an unknown user, a wrong token, text that is not Base64 and another scheme
  // each count as one failure. The fifth still gets kUnauthorized; the limit shows from the sixth
  // request on.
  for (const std::string& w : wrong)
    EXPECT_EQ(panel::authorize("192.0.2.9", w), Verdict::kUnauthorized) << w;
  EXPECT_TRUE(logContains("[⛔ WEB-UI] 5 failed logins from 192.0.2.9: refused for 60 s"));
  EXPECT_EQ(panel::authorize("192.0.2.9", basic("ops:s3cret pass")), Verdict::kTooManyFailures);
  // The count belongs to the address, not to the user: ops still gets in from elsewhere.
  EXPECT_EQ(panel::authorize("192.0.2.1", basic("ops:s3cret pass")), Verdict::kAllowed);

  // IPv6 clients count by their /64: one subscriber's network is one address.
  for (const char* a : {"2001:db8:1:2::1", "2001:db8:1:2::2", "2001:db8:1:2:ffff::3",
                        "2001:db8:1:2:aaaa:bbbb:cccc:dddd", "2001:db8:1:2::5"})
    EXPECT_EQ(panel::authorize(a, "Bearer wrong"), Verdict::kUnauthorized) << a;
  // A /64 is the first four groups, here 2001:db8:1:2. The five different addresses above share
  // them and so fill one count.
  EXPECT_TRUE(logContains("[⛔ WEB-UI] 5 failed logins from 2001:db8:1:2::/64: refused for 60 s"));
  // This address has not failed itself but lies in the refused /64. The next one differs in the
  // fourth group, so it has a count of its own.
  EXPECT_EQ(panel::authorize("2001:db8:1:2::99", "Bearer tok-123"), Verdict::kTooManyFailures);
  EXPECT_EQ(panel::authorize("2001:db8:1:3::1", "Bearer tok-123"), Verdict::kAllowed);

  // A user removed by new rules is not let in by a remembered password.
  install(R"({"users": [{"name": "bee", "password_hash": ")" + hashOf("b:pw", "$2b$") + R"("}]})");
  EXPECT_EQ(panel::authorize("192.0.2.1", basic("ops:s3cret pass")), Verdict::kUnauthorized);
  EXPECT_EQ(panel::authorize("192.0.2.1", "Bearer tok-123"), Verdict::kUnauthorized);
}

// The same name with another password among the readers: each password holds for its
// own class (an operator's also for readers), and one remembered for readers never
// passes for an operator. Asking whether a reader is an operator counts no failure.
TEST_F(PanelAccess, ReadersAndOperatorsKeepTheirPasswordsApart) {
  install(R"({"allow_from": ["192.0.2.0/24"],
              "users": [{"name": "ops", "password_hash": ")" +
          hashOf("operator pw", "$y$") + R"("}],
              "readers": {"allow_from": ["192.0.2.0/24", "198.51.100.0/24"],
                          "users": [{"name": "ops", "password_hash": ")" +
          hashOf("reader pw", "$y$") + R"("}]}})");
  using panel::ClientClass;
  using panel::Verdict;
  const std::string reader = basic("ops:reader pw"), operator_ = basic("ops:operator pw");
  // The rows run in order, and that matters: the first has the reader password accepted, so the
  // second would pass if what was remembered did not also hold the class. The references point to
  // the two strings above, which outlive the table.
  struct Case {
    const char* client;
    const std::string& authorization;
    ClientClass asking;
    Verdict verdict;
  } cases[] = {
      {"192.0.2.1", reader, ClientClass::kReader, Verdict::kAllowed},
      {"192.0.2.1", reader, ClientClass::kOperator, Verdict::kUnauthorized},
      {"192.0.2.1", operator_, ClientClass::kReader, Verdict::kAllowed},
      {"192.0.2.1", operator_, ClientClass::kOperator, Verdict::kAllowed},
      {"198.51.100.1", reader, ClientClass::kReader, Verdict::kAllowed},
      {"198.51.100.1", operator_, ClientClass::kReader, Verdict::kUnauthorized},  // not its network
  };
  for (const Case& c : cases)
    EXPECT_EQ(panel::authorize(c.client, c.authorization, c.asking), c.verdict)
        << c.client << " " << c.authorization << " " << static_cast<int>(c.asking);

  // Fresh addresses, with no failures counted by the rows above.
  sockaddr_storage inside = address("192.0.2.7"), outside = address("198.51.100.7");
  auto* in = reinterpret_cast<sockaddr*>(&inside);
  // Six is one more than the five failures that bring on the refusal, so any counting would show
  // in the authorize call below as kTooManyFailures.
  for (int i = 0; i < 6; ++i) EXPECT_FALSE(panel::operatorAdmits(in, reader));
  EXPECT_FALSE(panel::operatorAdmits(in, ""));
  EXPECT_TRUE(panel::operatorAdmits(in, operator_));
  // The right password is not enough from outside the operators' network.
  EXPECT_FALSE(panel::operatorAdmits(reinterpret_cast<sockaddr*>(&outside), operator_));
  EXPECT_EQ(panel::authorize("192.0.2.7", operator_, ClientClass::kOperator), Verdict::kAllowed);
  EXPECT_FALSE(logContains("failed logins"));

  // An address only the readers list connects, and only for the readers' paths.
  EXPECT_TRUE(panel::addressAllowed(reinterpret_cast<sockaddr*>(&outside)));
  EXPECT_TRUE(panel::addressAllowed(reinterpret_cast<sockaddr*>(&outside), ClientClass::kReader));
  EXPECT_FALSE(
      panel::addressAllowed(reinterpret_cast<sockaddr*>(&outside), ClientClass::kOperator));
}

TEST_F(PanelAccess, ReloadKeepsTheRulesInForceWhenTheFileIsBroken) {
  install(R"({"allow_from": ["127.0.0.1"]})");
  // The text breaks off inside the list, so it cannot be parsed.
  writeFile(panel::kAccessFile, R"({"allow_from": ["127.0.0.1",)");
  panel::reloadAccessRules();
  EXPECT_TRUE(logContains("[❌ WEB-UI] panel-access.json: "));
  EXPECT_TRUE(logContains("; the access rules in force stay"));
  EXPECT_FALSE(allowed("127.0.0.2"));

  writeFile(panel::kAccessFile, R"({"allow_from": ["127.0.0.0/8"]})");
  panel::reloadAccessRules();
  EXPECT_TRUE(logContains("[🔧 SYSTEM] Panel access rules reloaded from panel-access.json."));
  EXPECT_TRUE(allowed("127.0.0.2"));

  // A file deleted while the daemon runs keeps its rules until a restart.
  ::unlink(panel::kAccessFile);
  panel::reloadAccessRules();
  // Loading a missing file succeeds with a null pointer, so a reload must tell this case apart
  // instead of installing what it got.
  ASSERT_NE(panel::accessRules(), nullptr);
  EXPECT_FALSE(allowed("10.0.0.1"));
  EXPECT_TRUE(logContains(
      "[❌ WEB-UI] panel-access.json is gone; the access rules in force stay until a restart"));
  // Sets up the other case: no rules in force and no file either.
  panel::installAccessRules(nullptr);

  // No file before and none now: not a line.
  clearLog();
  panel::reloadAccessRules();
  EXPECT_TRUE(logLines().empty());
}

}  // namespace
