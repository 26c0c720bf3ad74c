// The single-instance guard: one running program per user, keyed on the
// application identifier. A second start hands its arguments and working
// folder to the running instance and then ends.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qsp {

struct ForwardedStart {
    std::vector<std::string> args;
    std::string cwd;
};

class SingleInstance {
public:
    virtual ~SingleInstance() = default;

    // Tries to become the running instance. Returns the guard when this
    // process is the first; otherwise forwards `start` to the running
    // instance (best effort, bounded wait) and returns nullptr.
    static std::unique_ptr<SingleInstance> acquire(const std::string& identifier, const ForwardedStart& start);

    // Starts receiving forwarded starts; `on_start` is called on a
    // background thread for each one.
    virtual void listen(std::function<void(ForwardedStart)> on_start) = 0;
};

// How long a second start tries to hand over its start before it ends
// anyway, and how long the running instance waits for one message.
inline constexpr int FORWARD_DEADLINE_MS = 3000;
inline constexpr int RECEIVE_DEADLINE_MS = 2000;

// The largest message the running instance reads. A longer one is cut off
// there: the start still brings the window forward, without its arguments.
inline constexpr std::size_t MAX_FORWARDED_START_BYTES = std::size_t{1} << 20;

// The message that carries a forwarded start, and its reading (false for a
// message that does not parse). The message is at most
// MAX_FORWARDED_START_BYTES long: arguments that do not fit are left off from
// the last one back, and the folder too when it alone does not fit.
std::string encode_forwarded_start(const ForwardedStart& start);
bool decode_forwarded_start(const std::string& text, ForwardedStart& out);

// How the running instance received one message: whole, cut off at
// MAX_FORWARDED_START_BYTES, or not at all (a failed read, another user).
enum class ReceivedMessage { Whole, CutOff, Failed };

// The second start that a received message stands for: a whole message that
// parses, or a cut-off one, which is still a second start with its arguments
// dropped; none otherwise.
std::optional<ForwardedStart> received_start(ReceivedMessage got, const std::string& message);

// This process's command-line arguments (without the program) and working
// folder.
ForwardedStart current_start();

}  // namespace qsp
