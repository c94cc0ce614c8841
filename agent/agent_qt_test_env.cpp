// The agent's application for its tests, on Qt's offscreen platform, made
// before the first test and deleted after the last.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "agent/win_layer.h"

namespace {

class QtEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // Agents of parallel test programs must not find each other.
    const std::string instance = "test" + std::to_string(getpid());
    setenv("TARN_AGENT_INSTANCE", instance.c_str(), 1);
    app_ = new win::xTApplication(argc_, argv_);
    app_->setQuitOnLastWindowClosed(false);
  }
  void TearDown() override {
    delete app_;
    app_ = nullptr;
  }

 private:
  int argc_ = 1;
  char name_[16] = "agent_test";
  char* argv_[2] = {name_, nullptr};
  win::xTApplication* app_ = nullptr;
};

[[maybe_unused]] auto* const g_environment =
    ::testing::AddGlobalTestEnvironment(new QtEnvironment);

}  // namespace
