// Fuzzes the launch request parser and the PID marker. The input is an
// argument vector with zero bytes between the arguments, the first four bytes
// a process identifier.
#include "launch_request.hpp"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::uint32_t processId = 0;
    if (size >= 4) {
        std::memcpy(&processId, data, 4);
        data += 4;
        size -= 4;
    }
    const PidMarker marker = formatPidMarker(processId);
    const std::string expected = "### PID=" + std::to_string(processId) + " ###\n";
    if (std::string(marker.text, marker.length) != expected || marker.length > 23) std::abort();

    // Each argument in an exactly sized allocation of its own.
    std::vector<std::unique_ptr<char[]>> storage;
    std::vector<char*> argv;
    storage.emplace_back(new char[9]);
    std::memcpy(storage.back().get(), "launcher", 9);
    argv.push_back(storage.back().get());
    const char* text = reinterpret_cast<const char*>(data);
    for (std::size_t start = 0; start < size && argv.size() < 16;) {
        const void* zero = std::memchr(text + start, 0, size - start);
        const std::size_t end = zero ? static_cast<const char*>(zero) - text : size;
        storage.emplace_back(new char[end - start + 1]);
        std::memcpy(storage.back().get(), text + start, end - start);
        storage.back()[end - start] = '\0';
        argv.push_back(storage.back().get());
        start = end + 1;
    }
    const int argc = static_cast<int>(argv.size());
    argv.push_back(nullptr);

    LaunchRequest request{nullptr, false, false};
    const bool made = parseLaunchRequest(argc, argv.data(), &request);
    if (argc < 2) {
        if (made || exitStatusWithoutRequest(argc) != argc) std::abort();
        return 0;
    }
    if (!made) std::abort();
    const bool announce = argv[1][0] == ':';
    if (request.announcePid != announce || request.commandLine != argv[1] + (announce ? 1 : 0)) {
        std::abort();
    }
    return 0;
}
