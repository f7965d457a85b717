// The registration service's loopback fake for the account tests: started
// with its configuration, the requests it logged read back as JSON.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "account_test_support.h"
#include "core/FZRegistInterface.h"

namespace account_test {

// Keeps a reference to the test's temporary directory, which must therefore outlive this object.
// The destructor points the client at names under .invalid, a reserved domain that never resolves,
// so later requests can't go to a port that is gone.
class RegisterFake {
  public:
    explicit RegisterFake(test_util::TempDir& dir) : dir_(dir) {}
    ~RegisterFake() {
        FZRegistInterface::setImageServerAddress("http://verify.nimbera.invalid");
        FZRegistInterface::setRegisterServerAddress("http://register.nimbera.invalid");
    }
    // Starts the fake; both endpoints of the client go to it.
    void start(const nlohmann::json& config) {
        // The configuration is written first because the child process gets its path as an
        // argument when it starts.
        configure(config);
        process_ = std::make_unique<test_util::ChildProcess>(
            std::vector<std::string>{"/usr/bin/python3",
                                     std::string(NIMBERA_SOURCE_DIR) + "/tests/fakes/register_fake.py",
                                     dir_.file("register.json"), dir_.file("register.log")},
            true);
        // The fake's first output line is its port. atoi gives 0 for text that is not a number,
        // which the next check catches.
        const int port = std::atoi(process_->line().c_str());
        ASSERT_GT(port, 0);
        const std::string address = "http://127.0.0.1:" + std::to_string(port);
        FZRegistInterface::setImageServerAddress(address);
        FZRegistInterface::setRegisterServerAddress(address);
    }
    void configure(const nlohmann::json& config) {
        ASSERT_TRUE(test_util::write_file(dir_.file("register.json"), config.dump()));
    }
    std::vector<nlohmann::json> requests() const {
        std::vector<nlohmann::json> out;
        const std::string text = test_util::read_text(dir_.file("register.log"));
        size_t start = 0;
        // Only text ended by a newline is parsed, so a line still being written waits for the next
        // call.
        for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
            out.push_back(nlohmann::json::parse(text.substr(start, end - start)));
        return out;
    }

  private:
    test_util::TempDir& dir_;
    std::unique_ptr<test_util::ChildProcess> process_;
};

}  // namespace account_test
