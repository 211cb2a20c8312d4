// The AI provider's stand-in for the classification tests: provider_standin.py on
// loopback over HTTPS, with a CA and server certificates made by openssl for the run.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "classify/classify.h"
#include "support/support.h"

extern char** environ;

namespace standin {

using nlohmann::json;

// A CA, a certificate for 127.0.0.1 and one for another name, made once per test binary.
struct Certificates {
  testing_support::TempDir dir;
  std::string ca() const { return dir.path() + "/ca.pem"; }
  std::string cert(const std::string& name) const { return dir.path() + "/" + name + ".pem"; }
  std::string key(const std::string& name) const { return dir.path() + "/" + name + ".key"; }

  Certificates() {
    const std::string d = dir.path();
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    run("openssl req -x509" + ec + " -keyout " + d + "/ca.key -out " + d +
        "/ca.pem -days 2 -subj /CN=zevodavu-test-ca");
    issue("loopback", "subjectAltName=IP:127.0.0.1,DNS:localhost");
    issue("elsewhere", "subjectAltName=DNS:provider.elsewhere.invalid");
  }

 private:
  void issue(const std::string& name, const std::string& san) {
    const std::string d = dir.path();
    testing_support::writeFile(d + "/" + name + ".ext", san + "\n");
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + key(name) +
        " -out " + d + "/" + name + ".csr -subj /CN=" + name);
    run("openssl x509 -req -in " + d + "/" + name + ".csr -CA " + ca() + " -CAkey " + d +
        "/ca.key -CAcreateserial -days 2 -out " + cert(name) + " -extfile " + d + "/" + name +
        ".ext");
  }
  static void run(const std::string& command) {
    if (std::system((command + " >/dev/null 2>&1").c_str()) != 0)
      throw std::runtime_error("openssl failed (is the openssl package installed?): " + command);
  }
};

inline const Certificates& certificates() {
  static Certificates made;
  return made;
}

struct Request {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The value of the first header of that name (any case); empty when absent.
  std::string header(const std::string& name) const {
    for (const auto& [k, v] : headers)
      if (strcasecmp(k.c_str(), name.c_str()) == 0) return v;
    return {};
  }
  bool hasHeader(const std::string& name) const {
    for (const auto& h : headers)
      if (strcasecmp(h.first.c_str(), name.c_str()) == 0) return true;
    return false;
  }
};

inline std::string unhex(const std::string& hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  return out;
}

// One stand-in process, stopped by its pid when the object goes away.
class Provider {
 public:
  explicit Provider(const std::string& certName = "loopback") {
    const Certificates& certs = certificates();
    std::string script = std::string(ZV_SOURCE_DIR) + "/tests/classify/provider_standin.py";
    std::vector<std::string> args = {"python3", script, state_.path(), certs.cert(certName),
                                     certs.key(certName)};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawnp(&pid_, "python3", nullptr, nullptr, argv.data(), environ) != 0)
      throw std::runtime_error("cannot start python3 for the provider stand-in");
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (port_.empty()) {
      std::ifstream in(state_.path() + "/port");
      std::getline(in, port_);
      if (!port_.empty()) break;
      if (std::chrono::steady_clock::now() > deadline)
        throw std::runtime_error("the provider stand-in did not start (python3 " + script + ")");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~Provider() {
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }

  // The base address the client puts an account's path after.
  std::string base() const { return "https://127.0.0.1:" + port_ + "/client/v4/accounts/"; }

  // Replaces the queue of replies and forgets the requests received so far.
  void replies(const json& list) {
    testing_support::writeFile(state_.path() + "/replies.json", list.dump());
    std::remove((state_.path() + "/requests.jsonl").c_str());
  }

  std::vector<Request> requests() const {
    std::vector<Request> out;
    std::ifstream in(state_.path() + "/requests.jsonl");
    for (std::string line; std::getline(in, line);) {
      json j = json::parse(line);
      Request r{j["method"], j["path"], {}, unhex(j["body"])};
      for (const auto& h : j["headers"]) r.headers.emplace_back(h[0], unhex(h[1]));
      out.push_back(std::move(r));
    }
    return out;
  }

 private:
  testing_support::TempDir state_;
  pid_t pid_ = -1;
  std::string port_;
};

// A 200 reply whose result holds `response`.
inline json answer(const std::string& response, bool success = true) {
  json body = {{"result", {{"response", response}}}, {"success", success}};
  return {{"status", 200}, {"body", body.dump()}};
}

inline json status(int code, const std::string& body = "{\"errors\":[\"no\"]}") {
  return {{"status", code}, {"body", body}};
}

inline CFCredential account(const std::string& id, const std::string& token,
                            const std::string& model = "@cf/meta/llama-3-8b-instruct") {
  return CFCredential{"test", id, token, model};
}

// A suite sharing one stand-in, started before its first test and stopped after its
// last; `Base` is the fixture it extends.
template <class Base = ::testing::Test>
class WithProvider : public Base {
 protected:
  static void SetUpTestSuite() {
    Base::SetUpTestSuite();
    provider_ = new Provider();
  }
  static void TearDownTestSuite() {
    delete provider_;
    provider_ = nullptr;
    Base::TearDownTestSuite();
  }

  static inline Provider* provider_ = nullptr;
};

inline void configure(std::vector<CFCredential> accounts, std::string prompt = defaultPrompt,
                      TextList coreServices = std::nullopt) {
  auto live = cfg.write();
  live->CFCredentials = std::move(accounts);
  live->AIPrompt = std::move(prompt);
  live->CoreServices = std::move(coreServices);
}

}  // namespace standin
