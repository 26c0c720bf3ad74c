// Runs command calls through dispatch_command and waits for their answers.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <variant>

#include "lib/commands.hpp"
#include "shell/headless_shell.hpp"

namespace qsp::test {

// A snapshot of one call as PendingCall::wait saw it; text and resolved come from the first answer
// only.
struct Answer {
    bool handled = false;   // dispatch_command's result
    bool answered = false;  // an answer came within the time limit
    // True when the first answer came through resolve, false for reject or when no answer came.
    bool resolved = false;
    std::string text;
    int answers = 0;  // how many answers the call got (must be one)
};

// One call in flight: starts it and collects its answers.
class PendingCall {
public:
    // Dispatches at once in the constructor. The responders capture the shared State, not this, so
    // an answer that arrives after the PendingCall is gone still lands safely.
    PendingCall(std::string name, std::variant<Json, BytesPayload> args,
                std::shared_ptr<HeadlessShell> shell = std::make_shared<HeadlessShell>())
        : state_(std::make_shared<State>()) {
        CommandCall call;
        call.name = std::move(name);
        call.args = std::move(args);
        call.shell = std::move(shell);
        auto state = state_;
        call.responder.resolve = [state](std::string json) { state->answer(true, std::move(json)); };
        call.responder.reject = [state](std::string text) { state->answer(false, std::move(text)); };
        handled_ = dispatch_command(std::move(call));
    }

    Answer wait(std::chrono::seconds limit = std::chrono::seconds(30)) {
        Answer a;
        a.handled = handled_;
        std::unique_lock lock(state_->mutex);
        // Waits only if dispatch_command reported the call as handled; an unhandled call returns
        // at once with answered false. The snapshot is read under the lock.
        if (handled_) state_->cv.wait_for(lock, limit, [&] { return state_->count > 0; });
        a.answered = state_->count > 0;
        a.resolved = state_->resolved;
        a.text = state_->text;
        a.answers = state_->count;
        return a;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable cv;
        int count = 0;
        bool resolved = false;
        std::string text;
        void answer(bool ok, std::string value) {
            std::lock_guard lock(mutex);
            // Later answers only raise count and keep the first text, so a test can check answers
            // == 1.
            if (count++ == 0) {
                resolved = ok;
                text = std::move(value);
            }
            cv.notify_all();
        }
    };
    std::shared_ptr<State> state_;
    bool handled_ = false;
};

inline Answer call_command(std::string name, std::variant<Json, BytesPayload> args = Json::object(),
                           std::shared_ptr<HeadlessShell> shell = std::make_shared<HeadlessShell>()) {
    // The temporary PendingCall lasts until wait returns, and State outlives it through the
    // responders.
    return PendingCall(std::move(name), std::move(args), std::move(shell)).wait();
}

}  // namespace qsp::test
