/*
 * Sends synthetic key events by building the test extension's request by hand and writing it to
 * Qt's own xcb connection. The constructor keeps that connection only if the server has the
 * extension; otherwise it stays null, lookups give 0 and nothing is sent. Callers turn a keysym
 * into a keycode first, then press and release it through one shared sender.
 */
#include "x_keyboard.h"

#include <QGuiApplication>
#include <QtGui/qguiapplication_platform.h>

#include <sys/uio.h>
#include <xcb/xcb.h>
#include <xcb/xcbext.h>

#include <cstdlib>
#include <memory>

namespace journey {

namespace {

// The test extension's FakeInput request (its minor opcode 2), as the protocol lays it out.
struct FakeInput {
    std::uint8_t major = 0; // both opcodes and the length are filled in by xcb
    std::uint8_t minor = 0;
    std::uint16_t length = 0;
    std::uint8_t type = 0; // XCB_KEY_PRESS or XCB_KEY_RELEASE
    std::uint8_t detail = 0; // the keycode
    std::uint8_t pad0[2] = {};
    std::uint32_t time = 0; // now
    std::uint32_t root = 0;
    std::uint8_t pad1[8] = {};
    std::int16_t rootX = 0;
    std::int16_t rootY = 0;
    std::uint8_t pad2[7] = {};
    std::uint8_t device = 0;
};
// The struct goes out as raw bytes, so compiler padding would shift the fields; 36 is also a
// multiple of the protocol's 4-byte unit.
static_assert(sizeof(FakeInput) == 36);

xcb_extension_t testExtension = {"XTEST", 0};

template <typename T>
using Reply = std::unique_ptr<T, decltype(&std::free)>;

} // namespace

XKeyboard::XKeyboard() {
    auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    if (!x11 || !x11->connection()) return;
    const xcb_query_extension_reply_t* test = xcb_get_extension_data(x11->connection(), &testExtension);
    if (test && test->present) connection_ = x11->connection();
}

std::uint8_t XKeyboard::keycode(std::uint32_t keysym) const {
    if (!connection_) return 0;
    const xcb_setup_t* setup = xcb_get_setup(connection_);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    Reply<xcb_get_keyboard_mapping_reply_t> map(
        xcb_get_keyboard_mapping_reply(connection_, xcb_get_keyboard_mapping(connection_, setup->min_keycode, count), nullptr),
        &std::free);
    if (!map || map->keysyms_per_keycode == 0) return 0;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
    const int length = xcb_get_keyboard_mapping_keysyms_length(map.get());
    // The list is flat, one row per keycode: with a minimum of 8 and 7 keysyms per key, index 30
    // is keycode 8 + 30 / 7 = 12. The column is dropped, so a shifted symbol gives its key without
    // Shift.
    for (int i = 0; i < length; ++i)
        if (syms[i] == keysym) return std::uint8_t(setup->min_keycode + i / map->keysyms_per_keycode);
    return 0;
}

void XKeyboard::press(std::uint8_t keycode) { fake(XCB_KEY_PRESS, keycode); }
void XKeyboard::release(std::uint8_t keycode) { fake(XCB_KEY_RELEASE, keycode); }

void XKeyboard::fake(std::uint8_t type, std::uint8_t keycode) {
    if (!connection_ || !keycode) return;
    FakeInput request;
    request.type = type;
    request.detail = keycode;
    // Two parts, minor opcode 2, no reply; the second part stays empty, as the request needs no
    // padding.
    static const xcb_protocol_request_t protocol = {2, &testExtension, 2, 1};
    iovec parts[4] = {}; // xcb takes the two before the request for its own use
    parts[2].iov_base = &request;
    parts[2].iov_len = sizeof request;
    xcb_send_request(connection_, 0, parts + 2, &protocol);
    // xcb buffers requests, so without this a press or release could wait for a later flush.
    xcb_flush(connection_);
}

} // namespace journey
