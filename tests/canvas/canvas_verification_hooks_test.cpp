// The automation hooks over a real window and scene: launch arguments, the command file, the events
// as the widgets receive them, and the result file.
#include "canvas/canvas_verification_hooks.h"

#include "scene_fixture.h"
#include "test_support.h"
#include "window/accessible_identifier.h"

#include <QAccessibleWidget>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QNativeGestureEvent>
#include <QPushButton>
#include <QSaveFile>
#include <QShortcut>
#include <QTest>
#include <QWheelEvent>

namespace pelmor::test {
namespace {

// Writes down every input event it receives, in its own coordinates.
class Recorder : public QWidget {
public:
    using QWidget::QWidget;
    // One line per event in order of arrival. Tests compare the whole list, so an extra, missing
    // or misplaced event fails as well.
    std::vector<std::string> log;
    void add(const QString& line) { log.push_back(line.toStdString()); }

protected:
    // Catches input before QWidget hands it to its separate handlers. Returning true marks an
    // event as handled; everything not listed here goes on to QWidget, so showing, painting and
    // focus work as usual.
    bool event(QEvent* e) override {
        auto pos = [](QPointF p) { return QStringLiteral("%1,%2").arg(p.x()).arg(p.y()); };
        switch (e->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::MouseMove: {
            auto* m = static_cast<QMouseEvent*>(e);
            const char* kind = e->type() == QEvent::MouseButtonPress     ? "press"
                               : e->type() == QEvent::MouseButtonRelease ? "release"
                               : e->type() == QEvent::MouseButtonDblClick ? "double"
                                                                          : "move";
            // Kind, position, the button that caused the event, the buttons held, then the
            // modifiers in hex. A press at (5, 6) reads "press 5,6 b1 1 m0"; a move has no causing
            // button, so a drag reads b0 with 1 still held.
            add(QStringLiteral("%1 %2 b%3 %4 m%5")
                              .arg(QLatin1String(kind), pos(m->position()))
                              .arg(int(m->button()))
                              .arg(int(m->buttons()))
                              .arg(m->modifiers().toInt(), 0, 16));
            return true;
        }
        case QEvent::KeyPress: {
            auto* k = static_cast<QKeyEvent*>(e);
            // Key and modifiers are both in hex, so expected lines must be built with base 16 too.
            add(QStringLiteral("key %1 m%2").arg(k->key(), 0, 16).arg(k->modifiers().toInt(), 0, 16));
            return true;
        }
        case QEvent::Wheel: {
            auto* w = static_cast<QWheelEvent*>(e);
            // Records the pixel delta, not the angle delta, because the hooks' dx and dy are
            // expected there unchanged.
            add(QStringLiteral("wheel %1 px%2 m%3")
                              .arg(pos(w->position()), pos(w->pixelDelta()))
                              .arg(w->modifiers().toInt(), 0, 16));
            return true;
        }
        case QEvent::NativeGesture: {
            auto* g = static_cast<QNativeGestureEvent*>(e);
            // A magnify shows up as several of these lines, told apart by the gesture type's
            // number.
            add(QStringLiteral("gesture %1 %2 %3").arg(int(g->gestureType())).arg(g->value()).arg(pos(g->position())));
            return true;
        }
        case QEvent::ContextMenu: add(QStringLiteral("menu")); return true;
        default: return QWidget::event(e);
        }
    }
};

// Fixture with a shown window that holds a button and a Recorder, and the hooks attached to that
// Recorder. Tests mostly talk to the hooks through files: command() writes one, the hooks replay
// it and write a result, and the callback raises the counter that run() waits on. Members are
// destroyed in reverse order, so the hooks go before the window and the temporary folder goes
// last.
class Hooks : public SceneTest {
protected:
    QTemporaryDir folder;
    std::unique_ptr<QWidget> window;
    // Owned by the window as its children, like the button below. After window.reset() both
    // pointers dangle and must not be used.
    Recorder* input = nullptr;
    QPushButton* button = nullptr;
    std::unique_ptr<CanvasVerificationHooks> hooks;
    int results = 0; // result files written

    void SetUp() override {
        // Must come first: the scene it prepares is handed to the hooks further down.
        SceneTest::SetUp();
        window = std::make_unique<QWidget>();
        window->setWindowTitle(QStringLiteral("课堂"));
        window->resize(500, 400);
        button = new QPushButton(QStringLiteral("Go"), window.get());
        button->setObjectName(QStringLiteral("go-button"));
        button->setGeometry(0, 0, 60, 20);
        input = new Recorder(window.get());
        input->setObjectName(QStringLiteral("canvas-input"));
        input->setFocusPolicy(Qt::StrongFocus);
        // Without tracking Qt withholds moves made with no button held, and the plain "move" event
        // would never be logged.
        input->setMouseTracking(true);
        // The offset of (10, 30) differs from zero so that window and input coordinates cannot be
        // confused: window point (15, 35) is (5, 5) here.
        input->setGeometry(10, 30, 400, 300);
        window->show();
        // The hooks work on a window that is on screen, so they are created only after it is
        // exposed and the input has asked for focus.
        ASSERT_TRUE(QTest::qWaitForWindowExposed(window.get()));
        input->setFocus();
        // The subfolder does not exist yet; creating it is left to the hooks, and a later test
        // checks that they did.
        hooks = std::make_unique<CanvasVerificationHooks>(*input, *scene, folder.filePath(QStringLiteral("hooks")));
        hooks->setOnResult([this] { ++results; });
    }

    // Goes through the hooks' own directory, so it can be used only once SetUp has created them.
    QString path(const char* name) const { return QDir(hooks->directory()).filePath(QLatin1String(name)); }

    // QSaveFile writes to a temporary file and renames it on commit, so the hooks see either the
    // old command or the complete new one, never half of it. A failed ASSERT here ends only this
    // helper, not the test that called it.
    void command(const QByteArray& bytes) {
        QSaveFile f(path("command.json"));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(bytes);
        ASSERT_TRUE(f.commit());
    }
    void command(const QJsonObject& o) { command(QJsonDocument(o).toJson()); }

    // Sends a command and waits for its result.
    QJsonObject run(const QJsonObject& o) {
        // Read before the command is written, so that even a very quick result counts as new. If
        // none comes within 5 seconds the test is marked as failed and whatever result file is
        // there is returned, which is why callers also check the token.
        const int before = results;
        command(o);
        EXPECT_TRUE(QTest::qWaitFor([&] { return results > before; }, 5000));
        return result();
    }
    // Gives an empty object when the file cannot be opened or does not parse, so lookups in it
    // yield defaults.
    QJsonObject result() const {
        QFile f(path("result.json"));
        if (!f.open(QIODevice::ReadOnly)) return {};
        return QJsonDocument::fromJson(f.readAll()).object();
    }
    // insert() replaces an existing key, so a field named "type" overrides the first argument. One
    // of the malformed cases relies on that to send a number as the type.
    static QJsonObject event(const char* type, std::initializer_list<std::pair<const char*, QJsonValue>> fields = {}) {
        QJsonObject e{{QStringLiteral("type"), QLatin1String(type)}};
        for (const auto& [k, v] : fields) e.insert(QLatin1String(k), v);
        return e;
    }
};

TEST_F(Hooks, AllThreeLaunchArgumentsAndAFolderAreNeeded) {
    // A relative folder is expected to come back absolute, resolved against the current directory.
    const QString here = QDir::current().absoluteFilePath(QStringLiteral("out"));
    struct Case {
        QStringList args;
        std::optional<QString> folder;
    };
    // The arguments may stand in any order, and both YES and 1 count as muted. The rest each break
    // one condition: an argument missing, the last one without its folder, or a name joined to its
    // value with an equals sign.
    const std::vector<Case> cases = {
        {{"app", "-dataRoot", "/tmp/lib", "-muted", "YES", "-verificationHooks", "/tmp/h"}, "/tmp/h"},
        {{"app", "-verificationHooks", "out", "-muted", "1", "-dataRoot", "x"}, here},
        {{"app", "-dataRoot", "/tmp/lib", "-verificationHooks", "/tmp/h"}, std::nullopt},
        {{"app", "-muted", "1", "-verificationHooks", "/tmp/h"}, std::nullopt},
        {{"app", "-dataRoot", "/tmp/lib", "-muted", "1"}, std::nullopt},
        {{"app", "-dataRoot", "/tmp/lib", "-muted", "1", "-verificationHooks"}, std::nullopt},
        {{"app", "-dataRoot=/tmp/lib", "-muted", "1", "-verificationHooks", "/tmp/h"}, std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CanvasVerificationHooks::directoryFromArguments(c.args), c.folder) << c.args.join(' ').toStdString();
    // The test binary is not launched with them.
    EXPECT_EQ(CanvasVerificationHooks::install(*input, *scene), nullptr);
}

TEST_F(Hooks, ACommandWithoutEventsResizesTheWindowAndAnswersWithItsToken) {
    EXPECT_TRUE(QDir(hooks->directory()).exists());
    // With no events the command still has two effects: the window takes the size, and a result is
    // written that repeats the token.
    QJsonObject r = run({{"token", "t1"}, {"size", QJsonArray{640, 480}}});
    // A command is used up once answered; if the file stayed, it could be replayed.
    EXPECT_FALSE(QFile::exists(path("command.json")));
    EXPECT_EQ(r.value("token").toString(), u"t1"_qs);
    EXPECT_EQ(window->size(), QSize(640, 480));
    EXPECT_EQ(r.value("size").toArray(), (QJsonArray{640, 480}));

    // keys() returns the names sorted, so this list must be in alphabetical order and complete. A
    // key added to the result has to be added here too.
    const QStringList keys = {"anchors", "annotations", "ax", "cards", "ink", "input", "layout", "offset", "scale",
                              "selectedCards", "shapes", "size", "snapTarget", "textSelection", "token", "tool",
                              "width", "window", "windows"};
    EXPECT_EQ(r.keys(), keys);
    QFile f(path("result.json"));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    const QByteArray text = f.readAll();
    EXPECT_TRUE(text.startsWith("{\n")) << "pretty-printed";
    // These are the first and last keys of that list, so the order in the written text is checked
    // as well.
    EXPECT_LT(text.indexOf("\"anchors\""), text.indexOf("\"windows\""));
    // The input's rectangle within its window, as set by setGeometry in SetUp.
    EXPECT_EQ(r.value("input").toArray(), (QJsonArray{10, 30, 400, 300}));
    EXPECT_EQ(r.value("tool").toString(), u"select"_qs);
    EXPECT_EQ(r.value("width").toString(), u"medium"_qs);
    EXPECT_EQ(r.value("ink").toString(), u"yellow"_qs);
    EXPECT_EQ(r.value("snapTarget").toString(), QString());
    EXPECT_EQ(r.value("textSelection").toArray(), QJsonArray());

    // Our own window numbers, stable from one result to the next; the window list and its title.
    const int number = r.value("window").toInt();
    EXPECT_GT(number, 0);
    EXPECT_EQ(number, CanvasVerificationHooks::windowNumber(window.get()));
    const QJsonArray windows = r.value("windows").toArray();
    ASSERT_EQ(windows.size(), 1);
    EXPECT_EQ(windows[0].toObject().value("id").toInt(), number);
    EXPECT_EQ(windows[0].toObject().value("title").toString(), u"课堂"_qs);

    // The accessibility walk: the window first, then its children with their object names as ids.
    const QJsonArray ax = r.value("ax").toArray();
    // At least the window, the button and the input.
    ASSERT_GE(ax.size(), 3);
    EXPECT_EQ(ax[0].toObject().value("label").toString(), u"课堂"_qs);
    bool sawButton = false;
    for (const QJsonValue& v : ax)
        if (v.toObject().value("id").toString() == u"go-button"_qs) {
            sawButton = true;
            EXPECT_EQ(v.toObject().value("label").toString(), u"Go"_qs);
            // Rectangles are relative to the window, not the screen; otherwise the button would
            // not start at (0, 0).
            EXPECT_EQ(v.toObject().value("rect").toArray(), (QJsonArray{0, 0, 60, 20}));
            EXPECT_EQ(v.toObject().value("window").toInt(), number);
        }
    EXPECT_TRUE(sawButton);

    // A token that is not a string, and sizes the window must not take.
    const std::vector<QJsonValue> badSizes = {QJsonArray{0, 300}, QJsonArray{300, -1}, QJsonArray{1, 2, 3},
                                              QJsonArray{"300", 200}, QJsonValue(12)};
    // Each command is still answered, since run() waits for a result, but the wrong token reads as
    // empty and the window keeps the 640 by 480 from the first command. The list covers a zero
    // side, a negative side, three numbers, a string and a value that is no array.
    for (const QJsonValue& size : badSizes) {
        r = run({{"token", 7}, {"size", size}});
        EXPECT_EQ(r.value("token").toString(), QString());
        EXPECT_EQ(window->size(), QSize(640, 480)) << QJsonDocument(QJsonObject{{"s", size}}).toJson().toStdString();
    }
    // A number too large for a double does not decode: the file waits for a valid one, the window keeps
    // its size.
    const int before = results;
    // Sent as raw text because a QJsonObject could not carry this number into the file.
    command(QByteArray(R"({"token":"big","size":[1e999, 200]})"));
    // That nothing happens can only be shown by waiting; a result within this time would raise the
    // counter.
    QTest::qWait(300);
    EXPECT_EQ(results, before);
    EXPECT_TRUE(QFile::exists(path("command.json")));
    EXPECT_EQ(window->size(), QSize(640, 480));
}

TEST_F(Hooks, EventsReachTheWidgetsAsQtInputEvents) {
    bool fitted = false;
    // The key event for "0" with cmd should trigger this and be consumed, so the Recorder gets no
    // line for it.
    QShortcut fit(QKeySequence(Qt::CTRL | Qt::Key_0), window.get());
    QObject::connect(&fit, &QShortcut::activated, [&] { fitted = true; });
    // Covers, in order, mouse events in input and in window coordinates, the right button, keys by
    // code and by text, scrolling, magnifying, and events that must be dropped. "swipe" is not a
    // known type and leaves no line. Unknown flags such as "bogus" are ignored while the others on
    // the same event still apply.
    const QJsonArray events = {
        event("click", {{"at", QJsonArray{5, 6}}}),
        event("click", {{"at", QJsonArray{5, 6}}}),
        event("down", {{"at", QJsonArray{7, 8}}, {"clicks", 2}}),
        event("drag", {{"at", QJsonArray{9, 8}}, {"flags", QJsonArray{"shift"}}}),
        event("up", {{"at", QJsonArray{9, 8}}}),
        event("move", {{"at", QJsonArray{15, 35}}, {"space", "window"}}),
        event("rightDown", {{"at", QJsonArray{3, 3}}}),
        event("rightUp", {{"at", QJsonArray{3, 3}}}),
        event("key", {{"code", 53}}),
        event("key", {{"code", 51}}),
        event("key", {{"code", 117}}),
        event("key", {{"text", "z"}, {"code", 6}, {"flags", QJsonArray{"cmd", "alt", "bogus"}}}),
        event("key", {{"text", "0"}, {"code", 29}, {"flags", QJsonArray{"cmd"}}}), // a window shortcut
        event("scroll", {{"at", QJsonArray{20, 20}}, {"dy", -30}, {"dx", 4}, {"flags", QJsonArray{"cmd"}}}),
        event("magnify", {{"at", QJsonArray{50, 60}}, {"delta", 0.25}}),
        event("magnify", {{"at", QJsonArray{50, 60}}}),
        event("swipe", {{"at", QJsonArray{1, 1}}}),
        event("click", {{"at", QJsonArray{1}}}),                  // malformed: skipped
        event("key", {{"code", 70000}}),                          // malformed: skipped
        event("scroll", {{"dy", 5e9}}),                           // malformed: skipped
        event("click", {{"at", QJsonArray{5, 6}}, {"window", 999}}), // no such window: the input's
    };
    // One command carries the whole list, and the result comes after the replay, so the log is
    // complete when run() returns.
    const QJsonObject r = run({{"token", "events"}, {"events", events}});
    EXPECT_EQ(r.value("token").toString(), u"events"_qs);
    // The "cmd" flag arrives as Qt's control modifier, written in hex to match the Recorder.
    const QString ctrl = QString::number(int(Qt::ControlModifier), 16);
    // Two clicks at one point stay two single clicks; only "clicks": 2 yields a "double", after
    // its press. A drag is a move with the left button held. Window point (15, 35) less the
    // input's (10, 30) gives (5, 5). The right press brings a "menu" line before its release. Each
    // magnify becomes begin, zoom and end, with the delta only on the zoom, or 0 when it is left
    // out. The final click named window 999 and still lands on the input.
    const std::vector<QString> expectedText = {
        "press 5,6 b1 1 m0", "release 5,6 b1 0 m0", "press 5,6 b1 1 m0", "release 5,6 b1 0 m0",
        "press 7,8 b1 1 m0", "double 7,8 b1 1 m0", "move 9,8 b0 1 m2000000", "release 9,8 b1 0 m0",
        "move 5,5 b0 0 m0", "press 3,3 b2 2 m0", "menu", "release 3,3 b2 0 m0",
        QStringLiteral("key %1 m0").arg(Qt::Key_Escape, 0, 16), QStringLiteral("key %1 m0").arg(Qt::Key_Backspace, 0, 16),
        QStringLiteral("key %1 m0").arg(Qt::Key_Delete, 0, 16),
        QStringLiteral("key %1 m%2").arg(Qt::Key_Z, 0, 16).arg(int(Qt::ControlModifier | Qt::AltModifier), 0, 16),
        QStringLiteral("wheel 20,20 px4,-30 m%1").arg(ctrl),
        QStringLiteral("gesture %1 0 50,60").arg(int(Qt::BeginNativeGesture)),
        QStringLiteral("gesture %1 0.25 50,60").arg(int(Qt::ZoomNativeGesture)),
        QStringLiteral("gesture %1 0 50,60").arg(int(Qt::EndNativeGesture)),
        QStringLiteral("gesture %1 0 50,60").arg(int(Qt::BeginNativeGesture)),
        QStringLiteral("gesture %1 0 50,60").arg(int(Qt::ZoomNativeGesture)),
        QStringLiteral("gesture %1 0 50,60").arg(int(Qt::EndNativeGesture)),
        "press 5,6 b1 1 m0", "release 5,6 b1 0 m0",
    };
    std::vector<std::string> expected;
    for (const QString& line : expectedText) expected.push_back(line.toStdString());
    // Comparing the full list also proves that the malformed events and the shortcut key left no
    // trace.
    EXPECT_EQ(input->log, expected);
    EXPECT_TRUE(fitted);
}

TEST_F(Hooks, TheResultDescribesTheCanvasAndTheBoard) {
    // Only the first card has a point, which is why exactly one anchor is expected further down.
    NoteCard a = placed(card(1, 0, {point(u"熵总是增加"_qs, u"Entropy always increases"_qs)}), 0, 0);
    a.titleZh = u"热力学第二定律讲的是熵"_qs; // 11 characters
    a.titleEn = u"The second law of thermodynamics"_qs;
    NoteCard b = placed(card(2), 500, 0);
    b.titleZh = u"热机"_qs;
    scene->updateSize(QSizeF(400, 300));
    scene->update(canvasOf({a, b}), {});
    // Has to follow the size and the cards, since a fit depends on both.
    scene->fitAll(false); // both in view
    scene->setLayoutMode(true);
    // Selects the second card, so a result that simply listed the first one would fail.
    scene->setSelection({BoardRef{BoardRef::Kind::card, b.id}});
    scene->setTool(CanvasTool::arrow);
    LessonBoard board;
    BoardShape arrow;
    arrow.id = newUuid();
    arrow.kind = BoardShape::Kind::arrow;
    arrow.from = {1, 2};
    arrow.to = {30, 40};
    // One minute past the start of 2001 in UTC. The result gives dates as seconds from that start,
    // so 60.0 is expected.
    arrow.createdAt = QDateTime(QDate(2001, 1, 1), QTime(0, 1), Qt::UTC);
    board.shapes.push_back(arrow);
    scene->updateBoard(board);
    scene->setInputView(input); // the input view registers itself when it is shown

    const QJsonObject r = run({{"token", "canvas"}});
    EXPECT_TRUE(r.value("layout").toBool());
    EXPECT_EQ(r.value("tool").toString(), u"arrow"_qs);
    // Compared with the scene's own viewport and not with fixed numbers, as the fit depends on the
    // card sizes the layout produces.
    EXPECT_EQ(r.value("scale").toDouble(), scene->viewport().scale);
    EXPECT_EQ(r.value("offset").toArray(), (QJsonArray{scene->viewport().offset.x(), scene->viewport().offset.y()}));
    // Ids are written in upper case without braces; the same form is expected for cards and
    // points.
    EXPECT_EQ(r.value("selectedCards").toArray(), QJsonArray{b.id.toString(QUuid::WithoutBraces).toUpper()});

    const QJsonArray cards = r.value("cards").toArray();
    ASSERT_EQ(cards.size(), 2);
    const QJsonObject first = cards[0].toObject();
    EXPECT_EQ(first.value("id").toString(), a.id.toString(QUuid::WithoutBraces).toUpper());
    const CanvasRect frame = scene->frames().value(a.id);
    EXPECT_EQ(first.value("frame").toArray(), (QJsonArray{frame.x, frame.y, frame.width, frame.height}));
    // Without these flags the loop would pass even if no run carried the two titles.
    bool sawTitle = false, sawEnglish = false;
    for (const QJsonValue& v : first.value("runs").toArray()) {
        const QJsonObject run = v.toObject();
        const QJsonArray glyphs = run.value("glyphs").toArray();
        if (run.value("field").toString() == u"titleZh"_qs) {
            sawTitle = true;
            // One entry per character: 11 for the title, each with its position in the text and
            // its length.
            EXPECT_EQ(glyphs.size(), 11);
            EXPECT_EQ(glyphs[3].toObject().value("location").toInt(), 3);
            EXPECT_EQ(glyphs[3].toObject().value("length").toInt(), 1);
            // Only a lower bound, as the number of rectangles depends on how the text is laid out.
            EXPECT_GE(glyphs[3].toObject().value("rects").toArray().size(), 1);
        }
        if (run.value("field").toString() == u"titleEn"_qs) {
            sawEnglish = true;
            // The title has 32 characters, so the limit of 16 takes effect; the Chinese one with
            // 11 stays below it.
            EXPECT_EQ(glyphs.size(), 16); // at most 16 characters each
        }
        // A run that names no field has no text position to report, so its glyph list must be
        // empty.
        if (run.value("field").toString().isEmpty()) EXPECT_TRUE(glyphs.isEmpty());
    }
    EXPECT_TRUE(sawTitle);
    EXPECT_TRUE(sawEnglish);

    // The point of the first card is in view, so it has an anchor (on the screen); dates of board
    // records are numbers.
    const QJsonArray anchors = r.value("anchors").toArray();
    ASSERT_EQ(anchors.size(), 1);
    EXPECT_EQ(anchors[0].toObject().value("id").toString(), a.points[0].id.toString(QUuid::WithoutBraces).toUpper());
    const QRectF anchor = scene->pointAnchors().value(a.points[0].id);
    EXPECT_EQ(anchors[0].toObject().value("rect").toArray(),
              (QJsonArray{anchor.x(), anchor.y(), anchor.width(), anchor.height()}));
    const QJsonArray shapes = r.value("shapes").toArray();
    ASSERT_EQ(shapes.size(), 1);
    EXPECT_EQ(shapes[0].toObject().value("kind").toString(), u"arrow"_qs);
    EXPECT_EQ(shapes[0].toObject().value("createdAt").toDouble(), 60.0);
    // With no annotations on the board the key still holds an array, only an empty one.
    EXPECT_EQ(r.value("annotations").toArray(), QJsonArray());
}

// Three situations in one sequence: unreadable files, two hooks on one folder, and a window
// destroyed during a replay. The last must stay last, because it destroys the fixture's window and
// its children.
TEST_F(Hooks, BadCommandFilesStayInPlaceWithoutAResultAndVanishingWindowsStopTheReplay) {
    // A file that does not decode, or holds no object, is left where it is and read again: no result,
    // one note on stderr once it has stood unchanged; the valid command that replaces it is answered.
    for (const QByteArray& bad : {QByteArray("{\"token\": \"half"), QByteArray("[1, 2]")}) {
        // The first text breaks off in the middle of a string; the second is valid JSON but an
        // array, not an object.
        const int before = results;
        // Capturing starts before the command is written so that the note cannot slip past it.
        testsupport::StderrCapture err;
        command(bad);
        // Long enough for the unchanged file to be noticed and reported. The count of 1 below
        // shows that the note is not repeated for as long as the file stands.
        QTest::qWait(1000);
        const QByteArray log = err.finish();
        EXPECT_EQ(results, before) << bad.toStdString();
        EXPECT_TRUE(QFile::exists(path("command.json")));
        EXPECT_EQ(log.count("[hooks] command.json"), 1) << log.toStdString();
        EXPECT_TRUE(log.contains("waiting for a valid one")) << log.toStdString();
    }
    // Replaces the bad file under the same name; the hooks must recover without being created
    // anew.
    const QJsonObject r = run({{"token", "fine"}});
    EXPECT_EQ(r.value("token").toString(), u"fine"_qs);
    EXPECT_FALSE(r.contains("error"));
    EXPECT_FALSE(QFile::exists(path("command.json")));
    int before = results;

    // Two canvases on one folder: exactly one replays a command.
    {
        auto second = std::make_unique<QWidget>();
        auto* otherInput = new QWidget(second.get());
        second->show();
        // Shares both the folder and the scene with the fixture's hooks, so both see the same
        // command file.
        CanvasVerificationHooks other(*otherInput, *scene, hooks->directory());
        int otherResults = 0;
        other.setOnResult([&] { ++otherResults; });
        before = results;
        command(QJsonObject{{"token", "once"}});
        // A fixed wait instead of waiting for the first result, so that a second answer would
        // still be counted.
        QTest::qWait(600);
        // Either of the two may win, so only the sum is fixed: 1 + 0 or 0 + 1.
        EXPECT_EQ(results - before + otherResults, 1);
    }

    // The window goes away in the middle of a replay: no result, no crash.
    QFile::remove(path("result.json"));
    QJsonArray events;
    // Ten clicks make the replay long enough that it is still running when the window goes.
    for (int i = 0; i < 10; ++i) events.append(event("click", {{"at", QJsonArray{5, 5}}}));
    command(QJsonObject{{"token", "gone"}, {"events", events}});
    // busy() shows that the command has been picked up; the short wait after it lets the replay
    // get under way.
    ASSERT_TRUE(QTest::qWaitFor([&] { return hooks->busy(); }, 2000));
    QTest::qWait(60);
    // Destroys the input together with the window while the hooks object itself lives on, so from
    // here only the hooks and the files may be used.
    window.reset();
    QTest::qWait(600);
    EXPECT_FALSE(QFile::exists(path("result.json")));
    // The replay must have been given up, not left pending for a widget that is gone.
    EXPECT_FALSE(hooks->busy());
}

// A canvas that leaves the screen (hidden, or gone with its window) while it holds a command none of
// whose events it has sent leaves the command whole to the canvas on screen, which answers it.
TEST_F(Hooks, ACommandHeldByACanvasThatLeavesTheScreenIsAnsweredByTheCanvasOnScreen) {
    // Hiding comes first because it can be undone; after the destroyed round the fixture has no
    // window left.
    for (const bool destroyed : {false, true}) {
        SCOPED_TRACE(destroyed ? "its window destroyed" : "hidden");
        auto second = std::make_unique<QWidget>();
        second->resize(300, 200);
        auto* otherInput = new QWidget(second.get());
        otherInput->setGeometry(0, 0, 300, 200);
        // A token for each round, so a result file left from the first cannot pass for the answer
        // of the second.
        const QString token = destroyed ? QStringLiteral("after-destroyed") : QStringLiteral("after-hidden");
        // Only the first canvas is on screen when the command comes.
        command(QJsonObject{{"token", token}, {"size", QJsonArray{480, 380}}});
        // The first canvas must hold the command before the second one's hooks exist; otherwise
        // the second could simply take the file itself.
        ASSERT_TRUE(QTest::qWaitFor([&] { return hooks->busy(); }, 2000));
        second->show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(second.get()));
        CanvasVerificationHooks other(*otherInput, *scene, hooks->directory());
        int otherResults = 0;
        other.setOnResult([&] { ++otherResults; });
        const int before = results;
        // Either way the first canvas leaves the screen while the command is unanswered. The
        // command carries only a size, so none of it has been sent as an event.
        if (destroyed) window.reset();
        else input->hide();
        ASSERT_TRUE(QTest::qWaitFor([&] { return otherResults == 1; }, 5000)) << "the command was lost";
        EXPECT_EQ(result().value("token").toString(), token);
        // The first canvas must not answer as well, or the command would have been handled twice.
        EXPECT_EQ(results, before);
        EXPECT_FALSE(hooks->busy());
        // The next round starts by waiting for the first canvas to pick up a command, which it
        // does only while on screen.
        if (!destroyed) input->show();
    }
}

// Separates two kinds of bad input. A field of the wrong type falls back to its default and the
// event is still sent; a list that is too short or a number out of range drops the whole event.
TEST_F(Hooks, KeysOfAnotherTypeTakeTheirDefaultsAndMalformedEventsAreSkipped) {
    const QString esc = QStringLiteral("key %1 m0").arg(Qt::Key_Escape, 0, 16);
    struct Case {
        const char* what;
        QJsonObject event;
        // The exact lines the Recorder should log; an empty list means that the event must not
        // arrive.
        std::vector<QString> received;
    };
    // A fractional click count falls back to 1 and is not rounded. Code and text back each other
    // up: a code that is a string counts as 0 and the text "q" decides, while a text that is a
    // number counts as empty and code 53 still gives Escape. 70000 is above the limit of 65535,
    // and 5e9 and -3e9 lie outside the 32-bit range, which ends at 2147483647 and -2147483648.
    const std::vector<Case> cases = {
        {"\"at\" not a list: (0, 0)", event("click", {{"at", "5,6"}}), {"press 0,0 b1 1 m0", "release 0,0 b1 0 m0"}},
        {"\"at\" an object: (0, 0)", event("click", {{"at", QJsonObject{{"x", 5}}}}), {"press 0,0 b1 1 m0", "release 0,0 b1 0 m0"}},
        {"\"clicks\" a string: 1", event("down", {{"at", QJsonArray{7, 8}}, {"clicks", "2"}}), {"press 7,8 b1 1 m0"}},
        {"\"clicks\" a fraction: 1", event("down", {{"at", QJsonArray{7, 8}}, {"clicks", 2.5}}), {"press 7,8 b1 1 m0"}},
        {"\"flags\" a string: none", event("up", {{"at", QJsonArray{7, 8}}, {"flags", "cmd"}}), {"release 7,8 b1 0 m0"}},
        {"\"code\" a string: 0, the text decides", event("key", {{"code", "53"}, {"text", "q"}}),
         {QStringLiteral("key %1 m0").arg(Qt::Key_Q, 0, 16)}},
        {"\"text\" a number: empty", event("key", {{"code", 53}, {"text", 5}}), {esc}},
        {"\"dy\" a string: 0", event("scroll", {{"at", QJsonArray{20, 20}}, {"dy", "x"}, {"dx", 3}}), {"wheel 20,20 px3,0 m0"}},
        {"\"delta\" a string: 0", event("magnify", {{"at", QJsonArray{50, 60}}, {"delta", "big"}}),
         {QStringLiteral("gesture %1 0 50,60").arg(int(Qt::BeginNativeGesture)),
          QStringLiteral("gesture %1 0 50,60").arg(int(Qt::ZoomNativeGesture)),
          QStringLiteral("gesture %1 0 50,60").arg(int(Qt::EndNativeGesture))}},
        {"\"window\" a string: the input's window", event("click", {{"at", QJsonArray{5, 6}}, {"window", "1"}}),
         {"press 5,6 b1 1 m0", "release 5,6 b1 0 m0"}},
        {"\"type\" a number: nothing", event("click", {{"type", 1}}), {}},
        // Malformed: fewer than two numbers, a key code or a scroll amount out of range.
        {"\"at\" one number", event("click", {{"at", QJsonArray{1}}}), {}},
        {"\"at\" a number and a string", event("click", {{"at", QJsonArray{1, "2"}}}), {}},
        {"\"code\" above 65535", event("key", {{"code", 70000}}), {}},
        {"\"code\" below 0", event("key", {{"code", -1}}), {}},
        {"\"dy\" beyond 32 bits", event("scroll", {{"dy", 5e9}}), {}},
        {"\"dx\" beyond 32 bits", event("scroll", {{"dx", -3e9}}), {}},
    };
    for (const Case& c : cases) {
        // The log grows over the fixture's life, so each case starts with an empty one.
        input->log.clear();
        // The description doubles as the token, which ties the answer to its case even when no
        // event arrives.
        const QJsonObject r = run({{"token", QLatin1String(c.what)}, {"events", QJsonArray{c.event}}});
        EXPECT_EQ(r.value("token").toString(), QLatin1String(c.what)) << "every command is answered";
        std::vector<std::string> expected;
        for (const QString& line : c.received) expected.push_back(line.toStdString());
        EXPECT_EQ(input->log, expected) << c.what;
    }
}

// While a modal dialog blocks the canvas, the replay must neither raise the canvas window nor fail
// silently: the result still comes, and stderr tells what was not delivered.
TEST_F(Hooks, AModalWindowIsNotCoveredAndTheEventsItKeepsFromTheCanvasAreReported) {
    QDialog alert(window.get());
    alert.setWindowTitle(QStringLiteral("删除这节课？"));
    alert.setModal(true);
    alert.resize(200, 100);
    alert.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&alert));
    alert.activateWindow();
    // Gives the window system a moment to carry out the activation.
    QTest::qWait(50);
    // Noted and not assumed to be the dialog, as the platform decides about activation. What
    // counts is that the replay leaves it unchanged.
    QWidget* active = QApplication::activeWindow();

    // Both notes are written during the replay, so capturing has to start before run().
    testsupport::StderrCapture err;
    const QJsonObject r = run({{"token", "behind"},
                               {"events", QJsonArray{event("click", {{"at", QJsonArray{5, 6}}}),
                                                     event("key", {{"code", 53}}), event("swipe")}}});
    const QByteArray log = err.finish();
    EXPECT_EQ(r.value("token").toString(), u"behind"_qs) << "the result still comes";
    // The message after << is evaluated only on failure, that is when the log has an entry, so
    // front() is not called on an empty list.
    EXPECT_TRUE(input->log.empty()) << input->log.front();
    EXPECT_EQ(QApplication::activeWindow(), active) << "the canvas window was not brought over the alert";
    EXPECT_TRUE(log.contains("[hooks] command \"behind\": the modal window \"删除这节课？\" is in front of the canvas"))
        << log.toStdString();
    // Three events were sent but two are counted: the click and the key. "swipe" is no known type,
    // so it does not count as undelivered.
    EXPECT_TRUE(log.contains("[hooks] command \"behind\": 2 event(s) not delivered")) << log.toStdString();

    // Events aimed at the alert itself reach it; with the alert gone the canvas gets them again.
    alert.hide();
    testsupport::StderrCapture quiet;
    run({{"token", "after"}, {"events", QJsonArray{event("click", {{"at", QJsonArray{5, 6}}})}}});
    // Without a modal window in front the replay must be silent on stderr.
    EXPECT_FALSE(quiet.finish().contains("[hooks]"));
    EXPECT_EQ(input->log, (std::vector<std::string>{"press 5,6 b1 1 m0", "release 5,6 b1 0 m0"}));
}

// An element drawn inside a widget, without an object of its own, as the transcript's rows are.
class DrawnElement : public QAccessibleInterface {
public:
    // Keeps a guarded pointer that turns null when the widget is destroyed; isValid() reports
    // exactly that.
    explicit DrawnElement(QWidget* host) : host_(host) {}
    bool isValid() const override { return host_ != nullptr; }
    // With no object there is no object name to read, so the identifier can come only from text().
    QObject* object() const override { return nullptr; }
    QWindow* window() const override { return host_->window()->windowHandle(); }
    // Links the element to its host's interface, which in turn returns it as a child.
    QAccessibleInterface* parent() const override { return QAccessible::queryAccessibleInterface(host_); }
    QAccessibleInterface* child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface*) const override { return -1; }
    QAccessibleInterface* childAt(int, int) const override { return nullptr; }
    // Answers with a different string for identifier, name and description. The description is a
    // decoy: if the dump used it as the id, the test would notice.
    QString text(QAccessible::Text t) const override {
        if (t == accessibleIdentifierText) return QStringLiteral("drawn-element-1");
        if (t == QAccessible::Name) return QStringLiteral("画出的元素");
        if (t == QAccessible::Description) return QStringLiteral("a description is no identifier");
        return {};
    }
    void setText(QAccessible::Text, const QString&) override {}
    // Accessibility rectangles are in screen coordinates, hence mapToGlobal. The dump has to turn
    // them back into window coordinates.
    QRect rect() const override { return QRect(host_->mapToGlobal(QPoint(2, 3)), QSize(20, 10)); }
    QAccessible::Role role() const override { return QAccessible::ListItem; }
    QAccessible::State state() const override { return {}; }

private:
    QPointer<QWidget> host_;
};

// Accessible interface of the host widget that reports one drawn element in place of real child
// widgets. The element is created on first request and the same pointer is returned from then on.
class HostAccessible : public QAccessibleWidget {
public:
    explicit HostAccessible(QWidget* w) : QAccessibleWidget(w, QAccessible::List) {}
    ~HostAccessible() override {
        // Once registered, the element belongs to Qt's accessibility cache, so it is removed
        // through its id. A plain delete would leave the cache with a dangling entry.
        if (element_) QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(element_));
    }
    int childCount() const override { return 1; }
    QAccessibleInterface* child(int i) const override {
        if (i != 0) return nullptr;
        // Registering gives the element an id of its own. Creating it only once keeps that id
        // stable however often the tree is walked.
        if (!element_) {
            element_ = new DrawnElement(widget());
            QAccessible::registerAccessibleInterface(element_);
        }
        return element_;
    }
    int indexOfChild(const QAccessibleInterface* c) const override { return c == element_ ? 0 : -1; }

private:
    // Mutable because child() is const yet fills it in on the first call.
    mutable QAccessibleInterface* element_ = nullptr;
};

TEST_F(Hooks, DrawnElementsWithoutAnObjectCarryTheirIdentifierIntoTheDump) {
    // Returning null for other objects lets Qt go on to its remaining factories, so the button and
    // the window keep their normal interfaces. The factory stays installed after the test, so the
    // name "drawn-host" should be used for nothing else.
    QAccessible::installFactory([](const QString&, QObject* o) -> QAccessibleInterface* {
        if (o && o->objectName() == QLatin1String("drawn-host")) return new HostAccessible(static_cast<QWidget*>(o));
        return nullptr;
    });
    auto* host = new QWidget(window.get());
    // The factory recognises the widget by this name, and Qt keeps the first interface it makes
    // for an object, so the name is set before the widget is shown.
    host->setObjectName(QStringLiteral("drawn-host"));
    host->setGeometry(100, 0, 50, 20);
    host->show();
    const QJsonObject r = run({{"token", "ax"}});
    QJsonObject drawn, hostEntry;
    for (const QJsonValue& v : r.value("ax").toArray()) {
        // The drawn element is found by its label and the host by its id, so that a wrong
        // identifier on the element shows up in the check below and not as a missing entry.
        if (v.toObject().value("label").toString() == u"画出的元素"_qs) drawn = v.toObject();
        if (v.toObject().value("id").toString() == u"drawn-host"_qs) hostEntry = v.toObject();
    }
    EXPECT_EQ(drawn.value("id").toString(), u"drawn-element-1"_qs) << QJsonDocument(r.value("ax").toArray()).toJson().toStdString();
    // Host at (100, 0) plus the element's (2, 3) inside it gives (102, 3) in the window.
    EXPECT_EQ(drawn.value("rect").toArray(), (QJsonArray{102, 3, 20, 10}));
    EXPECT_FALSE(hostEntry.isEmpty()) << "a widget's identifier is its object name";
    // Deleting a child takes it out of its parent, so the window will not delete it again. Its
    // accessible interface goes with it and removes the drawn element.
    delete host;
}

} // namespace
} // namespace pelmor::test
