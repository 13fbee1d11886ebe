#pragma once
// Keys pressed and released on the X server the program runs on, through the server's test extension,
// as a keyboard presses them: the server sends each to the window with the input focus, and repeats a
// key held down (as fresh presses, after its repeat delay) until it is released.
#include <cstdint>

struct xcb_connection_t;

namespace journey {

class XKeyboard {
public:
    // On the program's own connection (the xcb platform); unavailable elsewhere, or when the server has
    // no test extension.
    XKeyboard();
    bool available() const { return connection_ != nullptr; }

    // The key that types this keysym (XK_Return is 0xff0d); 0 when none does.
    std::uint8_t keycode(std::uint32_t keysym) const;
    void press(std::uint8_t keycode);
    void release(std::uint8_t keycode);

private:
    void fake(std::uint8_t type, std::uint8_t keycode);
    xcb_connection_t* connection_ = nullptr;
};

// A key held down on the server while it lives.
class HeldKey {
public:
    HeldKey(XKeyboard& keys, std::uint8_t keycode) : keys_(keys), keycode_(keycode) { keys_.press(keycode_); }
    ~HeldKey() { keys_.release(keycode_); }
    HeldKey(const HeldKey&) = delete;
    HeldKey& operator=(const HeldKey&) = delete;

private:
    XKeyboard& keys_;
    std::uint8_t keycode_;
};

} // namespace journey
