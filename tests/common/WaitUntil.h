#pragma once
// Test helper: waits for what another thread is to do, looking at the
// condition every few milliseconds.
//
//   ASSERT_TRUE(WaitUntil([&] { return !worker.IsRunning(); }, milliseconds(2000)));
#include <chrono>
#include <functional>

// True as soon as the condition holds; false when the limit passes first.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit);
