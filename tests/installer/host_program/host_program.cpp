// A stand-in for a running host application: the installer tests copy it
// under a host's name, start it and look for it in the process list. It
// runs until the file its one argument names exists (at most two minutes).
#include <chrono>
#include <filesystem>
#include <thread>

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    std::error_code ec;
    while (!std::filesystem::exists(argv[1], ec) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return 0;
}
