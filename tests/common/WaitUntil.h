#pragma once
// Test helper: waits for what another thread is to do, looking at the
// condition every few milliseconds.
//
//   ASSERT_TRUE(WaitUntil([&] { return !worker.IsRunning(); }, kPatientWait));
#include <chrono>
#include <functional>

// How long a test waits for something that is bound to happen, where the
// time it takes is not what the test checks: the tests run beside other
// work, on machines whose every core may be busy, so this is generous. A
// test that passes waits only as long as the condition takes; only a
// failing one waits it out.
inline constexpr std::chrono::milliseconds kPatientWait{30000};

// True as soon as the condition holds; false when the limit passes first.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit);
