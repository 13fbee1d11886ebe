#include "canvas/canvas_verification_hooks.h"

#include "canvas/canvas_scene.h"
#include "records/diag.h"
#include "records/json.h"
#include "window/accessible_identifier.h"

#include <QAccessible>
#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointingDevice>
#include <QSaveFile>
#include <QTextBoundaryFinder>
#include <QWheelEvent>
#include <QWindow>

#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <utility>

// Runs the shortcut map for a key press the way a key from the window system does (Qt's own test
// library delivers keys through it); true when a shortcut took the key.
Q_GUI_EXPORT bool qt_sendShortcutOverrideEvent(QObject* o, ulong timestamp, int k, Qt::KeyboardModifiers mods,
                                               const QString& text, bool autorep, ushort count);

namespace pelmor {

namespace {

constexpr int kPollMs = 50;
constexpr int kEventGapMs = 30;
constexpr int kSettleMs = 200;
// An undecodable command file that has stood this long unchanged is reported (once) on stderr.
constexpr qint64 kBadCommandMs = 500;
constexpr int kMaxAxDepth = 19;
constexpr int kMaxGlyphs = 16;

const char* const kWindowNumber = "pelmorWindowNumber";

QString idText(const QUuid& id) { return id.toString(QUuid::WithoutBraces).toUpper(); }

JValue rectValue(double x, double y, double w, double h) { return JValue(JValue::Array{x, y, w, h}); }
JValue rectValue(const QRectF& r) { return rectValue(r.x(), r.y(), r.width(), r.height()); }
JValue rectValue(const CanvasRect& r) { return rectValue(r.x, r.y, r.width, r.height); }
JValue pairValue(double a, double b) { return JValue(JValue::Array{a, b}); }

// Milliseconds of a monotonic clock, for event timestamps and the bad-command wait.
qint64 uptimeMs() {
    static QElapsedTimer clock = [] {
        QElapsedTimer t;
        t.start();
        return t;
    }();
    return clock.elapsed();
}

// Record dates go out as numbers: seconds since 2001-01-01 00:00:00 UTC.
JValue withNumericDates(const JValue& value) {
    if (const JValue::Object* o = value.asObject()) {
        JValue::Object out;
        out.reserve(o->size());
        for (const auto& [key, member] : *o) {
            if (key.endsWith("At"))
                if (const QString* text = std::get_if<QString>(&member.variant())) {
                    const QDateTime at = QDateTime::fromString(*text, Qt::ISODateWithMs);
                    if (at.isValid()) {
                        out.emplace_back(key, JValue(double(at.toMSecsSinceEpoch()) / 1000.0 - 978307200.0));
                        continue;
                    }
                }
            out.emplace_back(key, withNumericDates(member));
        }
        return JValue(std::move(out));
    }
    if (const JValue::Array* a = value.asArray()) {
        JValue::Array out;
        out.reserve(a->size());
        for (const JValue& v : *a) out.push_back(withNumericDates(v));
        return JValue(std::move(out));
    }
    return value;
}

// A board list in its record form, or the empty list when it does not encode.
template <typename Seq>
JValue recordList(const Seq& items) {
    try {
        JValue list = withNumericDates(jsonArray(items, [](const auto& item) { return item.toJson(); }));
        (void)writeJson(list); // refuses what the result could not hold
        return list;
    } catch (const std::exception&) {
        return JValue::array();
    }
}

// "at": (0, 0) when absent or not a list; nothing (the event is skipped) for a list that does not
// start with two numbers.
std::optional<QPointF> pointOf(const QJsonValue& v) {
    if (!v.isArray()) return QPointF(0, 0);
    const QJsonArray a = v.toArray();
    if (a.size() < 2 || !a[0].isDouble() || !a[1].isDouble()) return std::nullopt;
    return QPointF(a[0].toDouble(), a[1].toDouble());
}

bool isInteger(const QJsonValue& v) {
    if (!v.isDouble()) return false;
    const double d = v.toDouble();
    return std::isfinite(d) && d == std::floor(d);
}

// A whole number within [lo, hi]; none for anything else.
std::optional<qint64> integerOf(const QJsonValue& v, double lo, double hi) {
    if (!isInteger(v)) return std::nullopt;
    const double d = v.toDouble();
    if (d < lo || d > hi) return std::nullopt;
    return qint64(d);
}

// An integer event key: `fallback` when absent or of another type (not a whole number); nothing (the
// event is skipped) for a whole number outside [lo, hi].
std::optional<qint64> integerKey(const QJsonValue& v, qint64 fallback, double lo, double hi) {
    if (!isInteger(v)) return fallback;
    return integerOf(v, lo, hi);
}

// The modal window that keeps input from `window`, if any: Qt drops the input events of a window
// behind it.
QWidget* blockingModal(QWidget* window) {
    QWidget* modal = QApplication::activeModalWidget();
    if (!modal || !window) return nullptr;
    modal = modal->window();
    // The modal window itself and the windows it owns take input.
    for (QWidget* w = window; w; w = w->parentWidget())
        if (w == modal) return nullptr;
    if (modal->windowModality() != Qt::WindowModal) return modal;
    // A window-modal one blocks only the windows it belongs to.
    for (QWidget* owner = modal->parentWidget(); owner; owner = owner->parentWidget())
        if (owner->window() == window) return modal;
    return nullptr;
}

// The key a Mac virtual key code stands for; letters, digits and punctuation come from the text.
Qt::Key keyFor(int code, const QString& text) {
    switch (code) {
    case 36: return Qt::Key_Return;
    case 48: return Qt::Key_Tab;
    case 49: return Qt::Key_Space;
    case 51: return Qt::Key_Backspace;
    case 53: return Qt::Key_Escape;
    case 76: return Qt::Key_Enter;
    case 115: return Qt::Key_Home;
    case 116: return Qt::Key_PageUp;
    case 117: return Qt::Key_Delete;
    case 119: return Qt::Key_End;
    case 121: return Qt::Key_PageDown;
    case 123: return Qt::Key_Left;
    case 124: return Qt::Key_Right;
    case 125: return Qt::Key_Down;
    case 126: return Qt::Key_Up;
    default: break;
    }
    if (text.isEmpty()) return Qt::Key_unknown;
    const char32_t c = text.toUcs4().value(0);
    if (c >= 'a' && c <= 'z') return Qt::Key(Qt::Key_A + int(c - 'a'));
    if (c < 0x80 && c >= 0x20) return Qt::Key(int(c));
    return Qt::Key(QString::fromUcs4(&c, 1).toUpper().toUcs4().value(0));
}

void walk(QAccessibleInterface* iface, QWidget* window, int number, int depth, JValue::Array& out) {
    if (depth > kMaxAxDepth || !iface || !iface->isValid()) return;
    const QRect frame = iface->rect();
    const QPoint origin = window->mapFromGlobal(frame.isValid() ? frame.topLeft() : QPoint(0, 0));
    JValue entry = JValue::object();
    entry.set("id", accessibleIdentifier(iface));
    entry.set("label", iface->text(QAccessible::Name));
    entry.set("rect", frame.isValid() ? rectValue(origin.x(), origin.y(), frame.width(), frame.height())
                                      : rectValue(origin.x(), origin.y(), 0, 0));
    entry.set("window", number);
    out.push_back(std::move(entry));
    const int children = iface->childCount();
    for (int i = 0; i < children; ++i) walk(iface->child(i), window, number, depth + 1, out);
}

JValue runValue(const CanvasCardDrawing::TextRun& run) {
    JValue glyphs = JValue::array();
    if (run.anchor) {
        const QString& snapshot = run.anchor->snapshot;
        QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, snapshot);
        qsizetype offset = 0;
        for (int step = 0; step < kMaxGlyphs && offset < snapshot.size(); ++step) {
            finder.setPosition(offset);
            qsizetype next = finder.toNextBoundary();
            if (next <= offset) next = offset + 1;
            const qsizetype length = next - offset;
            JValue rects = JValue::array();
            for (const CanvasRect& r : run.rectangles(offset + run.contentOffset, length)) rects.push(rectValue(r));
            JValue glyph = JValue::object();
            glyph.set("length", std::int64_t(length));
            glyph.set("location", std::int64_t(offset));
            glyph.set("rects", std::move(rects));
            glyphs.push(std::move(glyph));
            offset = next;
        }
    }
    JValue o = JValue::object();
    o.set("field", run.anchor ? boardTextFieldTexts.text(run.anchor->field) : QString());
    o.set("glyphs", std::move(glyphs));
    o.set("rect", rectValue(run.rect));
    o.set("text", run.text);
    return o;
}

} // namespace

std::optional<QString> CanvasVerificationHooks::directoryFromArguments(const QStringList& arguments) {
    if (!arguments.contains(QStringLiteral("-dataRoot")) || !arguments.contains(QStringLiteral("-muted")))
        return std::nullopt;
    const qsizetype i = arguments.indexOf(QStringLiteral("-verificationHooks"));
    if (i < 0 || i + 1 >= arguments.size()) return std::nullopt;
    return QDir::current().absoluteFilePath(arguments[i + 1]);
}

std::unique_ptr<CanvasVerificationHooks> CanvasVerificationHooks::install(QWidget& input, CanvasScene& scene) {
    const std::optional<QString> directory = directoryFromArguments(QCoreApplication::arguments());
    if (!directory) return nullptr;
    return std::make_unique<CanvasVerificationHooks>(input, scene, *directory);
}

CanvasVerificationHooks::CanvasVerificationHooks(QWidget& input, CanvasScene& scene, const QString& directory)
    : input_(&input), scene_(&scene), directory_(directory) {
    QDir().mkpath(directory_);
    timer_.setInterval(kPollMs);
    timer_.setTimerType(Qt::PreciseTimer);
    connect(&timer_, &QTimer::timeout, this, &CanvasVerificationHooks::poll);
    timer_.start();
}

CanvasVerificationHooks::~CanvasVerificationHooks() {
    if (busy_ && !sentAny_) handBack();
}

// A canvas may leave the screen while it holds a command: the canvas shown at start is replaced when
// the lesson opened with it comes in. A command none of whose events was sent is still whole, and the
// canvas on screen takes it; one half replayed is dropped (its events went to a canvas now gone).
void CanvasVerificationHooks::handBack() {
    busy_ = false;
    const QJsonObject command = std::exchange(command_, {});
    const QString path = QDir(directory_).filePath(QStringLiteral("command.json"));
    if (command.isEmpty() || QFile::exists(path)) return; // a newer command is waiting
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly) && file.write(QJsonDocument(command).toJson()) > 0 && file.commit())
        diag("hooks", QStringLiteral("command \"%1\": its canvas left the screen before replaying it; left for the "
                                     "canvas on screen")
                          .arg(command.value(QStringLiteral("token")).toString()));
}

int CanvasVerificationHooks::windowNumber(QWidget* window) {
    static int last = 0;
    if (!window) return 0;
    const QVariant n = window->property(kWindowNumber);
    if (n.isValid()) return n.toInt();
    window->setProperty(kWindowNumber, ++last);
    return last;
}

QList<QWidget*> CanvasVerificationHooks::visibleWindows() {
    // The window list keeps the order windows were made in; the widget list has no order.
    const QWidgetList widgets = QApplication::topLevelWidgets();
    QList<QWidget*> out;
    for (QWindow* handle : QGuiApplication::topLevelWindows()) {
        if (!handle->isVisible()) continue;
        for (QWidget* w : widgets)
            if (w->windowHandle() == handle && w->isVisible() && w->windowType() != Qt::ToolTip &&
                w->windowType() != Qt::Desktop) {
                out.push_back(w);
                break;
            }
    }
    return out;
}

void CanvasVerificationHooks::poll() {
    if (busy_ || !input_ || !scene_ || !input_->window() || !input_->isVisible()) return;
    const QString path = QDir(directory_).filePath(QStringLiteral("command.json"));
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return;
    const QByteArray bytes = file.readAll();
    file.close();

    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        // Left in place and read again: a file still being written is taken once it is whole. One that
        // stays broken is reported once, so that a harness waiting for its result learns why.
        const qint64 now = uptimeMs();
        if (bytes != badBytes_) {
            badBytes_ = bytes;
            badSince_ = now;
            badReported_ = false;
        } else if (!badReported_ && now - badSince_ >= kBadCommandMs) {
            badReported_ = true;
            diag("hooks", error.error != QJsonParseError::NoError
                              ? QStringLiteral("command.json is not valid JSON (%1 at offset %2); waiting for a valid one")
                                    .arg(error.errorString())
                                    .arg(error.offset)
                              : QStringLiteral("command.json does not hold a JSON object; waiting for a valid one"));
        }
        return;
    }
    badBytes_.clear();
    // Several canvases may watch one folder: the one whose delete succeeds replays the command.
    if (!QFile::remove(path) && !QFile::exists(path)) return;
    take(document.object());
}

void CanvasVerificationHooks::take(const QJsonObject& command) {
    busy_ = true;
    command_ = command;
    sentAny_ = false;
    undelivered_ = 0;
    QWidget* window = input_->window();
    // Brought forward only when no window of ours has the focus: raising it over a modal alert would
    // hide the alert that takes every event.
    if (!QApplication::activeWindow()) {
        window->raise();
        window->activateWindow();
    }

    const QJsonValue size = command.value(QStringLiteral("size"));
    if (size.isArray()) {
        const QJsonArray a = size.toArray();
        if (a.size() == 2 && a[0].isDouble() && a[1].isDouble()) {
            const double w = a[0].toDouble(), h = a[1].toDouble();
            // A size the window cannot take is ignored.
            if (std::isfinite(w) && std::isfinite(h) && w > 0 && h > 0 && w <= QWIDGETSIZE_MAX &&
                h <= QWIDGETSIZE_MAX)
                window->resize(int(std::lround(w)), int(std::lround(h)));
        }
    }

    QJsonArray events;
    if (const QJsonValue v = command.value(QStringLiteral("events")); v.isArray()) {
        events = v.toArray();
        for (const QJsonValue& e : std::as_const(events))
            if (!e.isObject()) {
                events = {};
                break;
            }
    }
    const QJsonValue token = command.value(QStringLiteral("token"));
    const QString tokenText = token.isString() ? token.toString() : QString();
    if (QWidget* modal = blockingModal(window); modal && !events.isEmpty())
        diag("hooks", QStringLiteral("command \"%1\": the modal window \"%2\" is in front of the canvas; events for "
                                     "the canvas window cannot reach it")
                          .arg(tokenText, modal->windowTitle()));
    QTimer::singleShot(0, this, [this, events, tokenText] { replay(events, 0, tokenText); });
}

void CanvasVerificationHooks::replay(QJsonArray events, std::size_t next, QString token) {
    if (!input_ || !scene_ || !input_->window()) {
        if (sentAny_) busy_ = false; // the view or its window went away: no result
        else handBack();
        return;
    }
    if (next < std::size_t(events.size())) {
        sentAny_ = true;
        send(events[qsizetype(next)].toObject());
        QTimer::singleShot(kEventGapMs, Qt::PreciseTimer, this,
                           [this, events, next, token] { replay(events, next + 1, token); });
        return;
    }
    QTimer::singleShot(kSettleMs, Qt::PreciseTimer, this, [this, token] {
        if (!sentAny_ && (!input_ || !scene_ || !input_->window() || !input_->isVisible())) {
            handBack();
            return;
        }
        if (!input_ || !scene_ || !input_->window()) {
            busy_ = false;
            return;
        }
        finish(token);
    });
}

void CanvasVerificationHooks::send(const QJsonObject& event) {
    QWidget* view = input_;
    QWidget* home = view->window();
    QWidget* target = home;
    if (const std::optional<qint64> number = integerOf(event.value(QStringLiteral("window")), INT_MIN, INT_MAX))
        for (QWidget* w : visibleWindows())
            if (windowNumber(w) == *number) {
                target = w;
                break;
            }

    // Keys that are absent or of another type take their defaults; "at" with fewer than two numbers,
    // and a "code", "dy" or "dx" out of range, make the event malformed: it is skipped.
    const std::optional<QPointF> at = pointOf(event.value(QStringLiteral("at")));
    if (!at) return;
    const QPointF point = event.value(QStringLiteral("space")).toString() == QStringLiteral("window")
                              ? *at
                              : QPointF(view->mapTo(home, QPoint(0, 0))) + *at;

    Qt::KeyboardModifiers modifiers;
    for (const QJsonValue& flag : event.value(QStringLiteral("flags")).toArray()) {
        const QString f = flag.toString();
        if (f == QStringLiteral("cmd")) modifiers |= Qt::ControlModifier;
        else if (f == QStringLiteral("alt")) modifiers |= Qt::AltModifier;
        else if (f == QStringLiteral("shift")) modifiers |= Qt::ShiftModifier;
    }
    const int clicks = int(integerKey(event.value(QStringLiteral("clicks")), 1, INT_MIN, INT_MAX).value_or(1));
    const QString type = event.value(QStringLiteral("type")).toString();
    static const QStringList kinds = {"click", "down", "up", "drag", "move", "rightDown", "rightUp", "key", "scroll", "magnify"};
    if (!kinds.contains(type)) return;
    // Behind a modal window Qt would drop the event (and a key would still reach the window's shortcuts).
    if (blockingModal(target)) {
        ++undelivered_;
        return;
    }
    const ulong stamp = ulong(uptimeMs());
    QPointer<QWidget> window(target);

    // Every event is built when it is delivered, and only while its window still exists.
    auto mouse = [window, point, modifiers, stamp](QEvent::Type kind, Qt::MouseButton button,
                                                   Qt::MouseButtons buttons, ulong offset = 0) {
        if (!window || !window->windowHandle()) return;
        QMouseEvent e(kind, point, point, window->mapToGlobal(point), button, buttons, modifiers);
        e.setTimestamp(stamp + offset);
        QCoreApplication::sendEvent(window->windowHandle(), &e);
    };
    auto post = [this](std::function<void()> deliver) {
        QMetaObject::invokeMethod(this, std::move(deliver), Qt::QueuedConnection);
    };

    if (type == QStringLiteral("click")) {
        post([mouse] { mouse(QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton, 10); });
        mouse(QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton);
    } else if (type == QStringLiteral("down")) {
        post([mouse, clicks] {
            mouse(QEvent::MouseButtonPress, Qt::LeftButton, Qt::LeftButton);
            // Qt reports the second press of a double click as a press and then a double-click event.
            if (clicks == 2) mouse(QEvent::MouseButtonDblClick, Qt::LeftButton, Qt::LeftButton);
        });
    } else if (type == QStringLiteral("up")) {
        post([mouse] { mouse(QEvent::MouseButtonRelease, Qt::LeftButton, Qt::NoButton); });
    } else if (type == QStringLiteral("drag")) {
        post([mouse] { mouse(QEvent::MouseMove, Qt::NoButton, Qt::LeftButton); });
    } else if (type == QStringLiteral("move")) {
        post([mouse] { mouse(QEvent::MouseMove, Qt::NoButton, Qt::NoButton); });
    } else if (type == QStringLiteral("rightDown")) {
        post([mouse, clicks] {
            mouse(QEvent::MouseButtonPress, Qt::RightButton, Qt::RightButton);
            if (clicks == 2) mouse(QEvent::MouseButtonDblClick, Qt::RightButton, Qt::RightButton);
        });
    } else if (type == QStringLiteral("rightUp")) {
        post([mouse] { mouse(QEvent::MouseButtonRelease, Qt::RightButton, Qt::NoButton); });
    } else if (type == QStringLiteral("key")) {
        const std::optional<qint64> code = integerKey(event.value(QStringLiteral("code")), 0, 0, 65535);
        if (!code) return;
        const QString text = event.value(QStringLiteral("text")).toString();
        const Qt::Key key = keyFor(int(*code), text);
        post([window, key, modifiers, text, stamp] {
            if (!window || !window->windowHandle()) return;
            QWidget* focus = window->focusWidget() ? window->focusWidget() : window.data();
            // Shortcuts first, as for a key from the window system; then the focus widget.
            if (qt_sendShortcutOverrideEvent(focus, stamp, key, modifiers, text, false, 1)) return;
            if (!window) return;
            QKeyEvent e(QEvent::KeyPress, key, modifiers, text);
            e.setTimestamp(stamp);
            QCoreApplication::sendEvent(window->windowHandle(), &e);
        });
    } else if (type == QStringLiteral("scroll")) {
        constexpr double lo = std::numeric_limits<qint32>::min(), hi = std::numeric_limits<qint32>::max();
        const std::optional<qint64> dy = integerKey(event.value(QStringLiteral("dy")), 0, lo, hi),
                                    dx = integerKey(event.value(QStringLiteral("dx")), 0, lo, hi);
        if (!dy || !dx) return;
        if (!window || !window->windowHandle()) return;
        // Precise (pixel) deltas, as a trackpad gives them.
        const QPoint delta{int(*dx), int(*dy)};
        QWheelEvent e(point, window->mapToGlobal(point), delta, delta, Qt::NoButton, modifiers, Qt::NoScrollPhase,
                      false);
        e.setTimestamp(stamp);
        QCoreApplication::sendEvent(window->windowHandle(), &e);
    } else if (type == QStringLiteral("magnify")) {
        const QJsonValue d = event.value(QStringLiteral("delta"));
        const double magnification = d.isDouble() && std::isfinite(d.toDouble()) ? d.toDouble() : 0;
        static quint64 sequence = 0;
        const quint64 id = ++sequence;
        for (const auto& [gesture, value] : {std::pair{Qt::BeginNativeGesture, 0.0},
                                             std::pair{Qt::ZoomNativeGesture, magnification},
                                             std::pair{Qt::EndNativeGesture, 0.0}})
            post([window, point, modifiers, stamp, gesture, value, id] {
                if (!window) return;
                // Handed to the widget under the point in its own coordinates: the window's gesture
                // dispatch passes window coordinates on unchanged.
                QWidget* receiver = window->childAt(point.toPoint());
                if (!receiver) receiver = window.data();
                const QPointF local = receiver->mapFrom(window.data(), point);
                QNativeGestureEvent e(gesture, QPointingDevice::primaryPointingDevice(), 2, local, point,
                                      window->mapToGlobal(point), value, QPointF(), id);
                e.setModifiers(modifiers);
                e.setTimestamp(stamp);
                QCoreApplication::sendEvent(receiver, &e);
            });
    }
}

void CanvasVerificationHooks::finish(const QString& token) {
    if (undelivered_ > 0)
        diag("hooks", QStringLiteral("command \"%1\": %2 event(s) not delivered: a modal window kept them from their window")
                          .arg(token)
                          .arg(undelivered_));
    const QByteArray bytes = dump(token);
    QSaveFile file(QDir(directory_).filePath(QStringLiteral("result.json")));
    if (!bytes.isEmpty() && file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size() && file.commit() && onResult_)
        onResult_();
    busy_ = false;
    command_ = {};
}

QByteArray CanvasVerificationHooks::dump(const QString& token) const {
    if (!input_ || !scene_) return {};
    QWidget* view = input_;
    QWidget* window = view->window();
    const CanvasScene& scene = *scene_;
    const CanvasViewport& viewport = scene.viewport();

    JValue anchors = JValue::array();
    const QHash<QUuid, QRectF> points = scene.pointAnchors();
    for (auto it = points.constBegin(); it != points.constEnd(); ++it) {
        JValue a = JValue::object();
        a.set("id", idText(it.key()));
        a.set("rect", rectValue(it.value()));
        anchors.push(std::move(a));
    }

    JValue::Array ax;
    JValue windows = JValue::array();
    for (QWidget* w : visibleWindows()) {
        const int number = windowNumber(w);
        walk(QAccessible::queryAccessibleInterface(w), w, number, 0, ax);
        JValue o = JValue::object();
        o.set("id", number);
        o.set("size", pairValue(w->width(), w->height()));
        o.set("title", w->windowTitle());
        windows.push(std::move(o));
    }

    JValue cards = JValue::array();
    for (const NoteCard& card : scene.cards()) {
        const auto frame = scene.frames().constFind(card.id);
        const auto drawing = scene.drawings().constFind(card.id);
        if (frame == scene.frames().constEnd() || drawing == scene.drawings().constEnd() || !*drawing) continue;
        JValue runs = JValue::array();
        for (const CanvasCardDrawing::TextRun& run : (*drawing)->texts) runs.push(runValue(run));
        JValue c = JValue::object();
        c.set("frame", rectValue(*frame));
        c.set("id", idText(card.id));
        c.set("runs", std::move(runs));
        cards.push(std::move(c));
    }

    JValue selected = JValue::array();
    for (const QUuid& id : scene.selectedCardIDs()) selected.push(idText(id));

    const QPoint inputOrigin = view->mapTo(window, QPoint(0, 0));
    JValue result = JValue::object();
    result.set("anchors", std::move(anchors));
    result.set("annotations", recordList(scene.board().textAnnotations));
    result.set("ax", JValue(std::move(ax)));
    result.set("cards", std::move(cards));
    result.set("ink", boardColorTexts.text(scene.inkColor()));
    result.set("input", rectValue(inputOrigin.x(), inputOrigin.y(), view->width(), view->height()));
    result.set("layout", scene.layoutMode());
    result.set("offset", pairValue(viewport.offset.x(), viewport.offset.y()));
    result.set("scale", viewport.scale);
    result.set("selectedCards", std::move(selected));
    result.set("shapes", recordList(scene.board().shapes));
    result.set("size", pairValue(window->width(), window->height()));
    result.set("snapTarget", scene.snapTarget() ? idText(scene.snapTarget()->id) : QString());
    result.set("textSelection", recordList(scene.textSelection()));
    result.set("token", token);
    result.set("tool", canvasToolName(scene.tool()));
    result.set("width", strokeWidthName(scene.strokeWidth()));
    result.set("window", windowNumber(window));
    result.set("windows", std::move(windows));
    try {
        return writeJson(result, JsonStyle{true, true});
    } catch (const std::exception& e) {
        qWarning("[hooks] result not written: %s", e.what());
        return {};
    }
}

} // namespace pelmor
