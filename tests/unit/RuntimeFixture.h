// Puts the runtime's seams in place for one test and takes them out again:
// Quit and the last-resort handling are recorded instead of ending the
// process, and the start-up steps are traced.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <exception>
#include <string>
#include <vector>

#include "platform/Runtime.h"

class RuntimeFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    rt::testing::SetQuitHook([this](int64_t code) { quits.push_back(code); });
    rt::testing::SetLastResortHook([this](const std::exception_ptr&) { ++lastResorts; });
    rt::testing::SetTrace(&trace);
  }
  void TearDown() override {
    rt::testing::SetQuitHook(nullptr);
    rt::testing::SetLastResortHook(nullptr);
    rt::testing::SetTrace(nullptr);
    rt::testing::SetShellMissing(false);
    rt::testing::SetDebugLogSink(nullptr);
    rt::RuntimeRegisterConsoleAppObject(nullptr, false);
  }

  std::vector<int64_t> quits;
  int lastResorts = 0;
  std::vector<std::string> trace;
};
