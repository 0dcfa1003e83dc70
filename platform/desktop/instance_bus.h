// Programs talking to programs on the session bus.
//
// A program that owns a "window of class X" owns the bus name org.vellumark.X (characters
// outside the bus name rules become '_'); finding a window asks whether that name has an
// owner; posting a message is a call of Post(message, wparam, lparam) that expects no reply;
// broadcast and registered messages are signals carrying the message name and its words.
// Without a session bus nothing is found, posts and broadcasts go nowhere, and owning a
// class succeeds, so a program still does its job.
//
// Posted messages and signals arrive through the program's Qt event loop; a program that
// owns a class or listens needs a QCoreApplication (or QApplication) and must let it turn.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

class InstanceBus {
public:
    using PostHandler = std::function<void(uint32_t message, uint64_t wparam, int64_t lparam)>;
    using SignalHandler = std::function<void(uint64_t wparam, int64_t lparam)>;

    InstanceBus();
    ~InstanceBus();  // gives up what it owns and stops listening
    InstanceBus(const InstanceBus&) = delete;
    InstanceBus& operator=(const InstanceBus&) = delete;

    static bool connected();
    static std::string bus_name(const std::string& window_class);
    static std::string object_path(const std::string& window_class);
    // The interface and member a post calls on that object ("<interface>.Post").
    static std::string post_method();

    static bool find_window(const std::string& window_class);
    // False when no program owns the class (or there is no bus).
    static bool post(const std::string& window_class, uint32_t message, uint64_t wparam, int64_t lparam);
    static bool broadcast(const std::string& message_name, uint64_t wparam, int64_t lparam);
    // A number for a registered message, the same for the same name within this program
    // (0xC000 and up); the bus itself carries the name.
    static uint32_t register_message(const std::string& message_name);

    enum OWN_MODE { OWN_ALONE, OWN_QUEUED };
    // Makes this program the single instance of the class: false when another program owns
    // it already. Posts to the class reach on_post. OWN_QUEUED also succeeds while another
    // program owns the class: this one is next in line and gets the posts once the other
    // gives the class up or ends.
    bool own_window(const std::string& window_class, PostHandler on_post, OWN_MODE mode = OWN_ALONE);
    void release_window();
    // Calls on_signal for every broadcast of that name.
    bool listen(const std::string& message_name, SignalHandler on_signal);

private:
    struct IMPL;
    std::unique_ptr<IMPL> impl_;
};
