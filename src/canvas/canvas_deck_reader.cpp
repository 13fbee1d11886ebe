/*
 * Shows one page of a PDF in a modal sheet, rendered to fit the sheet's current pixel size. The
 * constructor opens the file once. Showing the sheet, or resizing it and letting it rest, starts a
 * render on the background pool with a duplicate of that descriptor, and the result is posted back
 * to the main thread, stored and painted. At most one render is current: starting another abandons
 * the one before, whose result is then dropped. A failure replaces the page view with a note for
 * the rest of the sheet's life, and nothing renders after that.
 */
#include "canvas/canvas_deck_reader.h"

#include "records/background.h"
#include "window/window_style.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QImageReader>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QShortcut>
#include <QTimer>
#include <QVBoxLayout>

#include <atomic>
#include <cmath>
#include <fcntl.h>
#include <limits>

namespace pelmor {

// One render: `owner` belongs to the main thread (none once the sheet dropped the render); the
// background thread reads only `abandoned`.
struct CanvasDeckReader::Job {
    CanvasDeckReader* owner = nullptr;
    std::atomic<bool> abandoned{false};
};

// The page fitted into the area, centred; a placeholder until the page arrives.
class CanvasDeckReader::PageView : public QWidget {
public:
    explicit PageView(CanvasDeckReader& reader, QWidget* parent) : QWidget(parent), reader_(reader) {
        setObjectName(QStringLiteral("canvas-reader-page"));
        setMinimumSize(1, 1);
    }

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        const QImage& image = reader_.pageImage();
        if (image.isNull()) {
            p.fillRect(rect(), placeholderColour);
            return;
        }
        // Drawn one image pixel to one device pixel once it was made for this size; scaled meanwhile.
        QSizeF size = image.deviceIndependentSize();
        // The whole page stays visible and the spare space is split evenly: a 600 × 800 page in an
        // 800 × 600 view becomes 450 × 600, with its left edge at (800 - 450) / 2 = 175.
        size.scale(QSizeF(rect().size()), Qt::KeepAspectRatio);
        const QRectF target(QPointF((width() - size.width()) / 2, (height() - size.height()) / 2), size);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(target, image);
    }

private:
    CanvasDeckReader& reader_;
};

namespace {

// The page image a worker sent; null unless it is a PNG no larger than the box it was asked to fit.
QImage decodePage(const QByteArray& png, QSize box) {
    QBuffer buffer;
    buffer.setData(png);
    QImageReader reader(&buffer, "png");
    // Read from the image header, so an image that is too large is refused before its pixels are
    // decoded. For a box of 1000 × 800, a 1000 × 801 image gives null.
    const QSize size = reader.size();
    if (!size.isValid() || size.width() > box.width() || size.height() > box.height()) return {};
    QImage image = reader.read();
    return image.isNull() ? QImage() : image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

} // namespace

CanvasDeckReader::CanvasDeckReader(const QString& file, const DeckPage& page, PageMaker maker,
                                   std::function<void()> onClose, QWidget* parent)
    : QDialog(parent), page_(page), maker_(std::move(maker)), onClose_(std::move(onClose)) {
    setWindowTitle(QStringLiteral("讲义"));
    setPalette(WindowStyle::lightPalette());
    setAutoFillBackground(true);
    setWindowModality(Qt::WindowModal);
    setMinimumSize(650, 550);
    resize(800, 800);

    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    auto* header = new QHBoxLayout;
    header->setContentsMargins(16, 16, 16, 16);
    title_ = new QLabel(QStringLiteral("讲义 · 第 ") + QString::number(page.index + 1) + QStringLiteral(" 页"), this);
    title_->setFont(WindowStyle::headline(font()));
    header->addWidget(title_);
    header->addStretch(1);
    close_ = new QPushButton(QStringLiteral("关闭"), this);
    // Push buttons in a dialog are auto-default unless told otherwise, and Enter would then close
    // the sheet.
    close_->setAutoDefault(false);
    connect(close_, &QPushButton::clicked, this, &CanvasDeckReader::reject);
    header->addWidget(close_);
    // Ctrl+W as well as Escape: the window's own close keys do not reach past this modal sheet.
    auto* closeKeys = new QShortcut(QKeySequence(Qt::CTRL | Qt::Key_W), this);
    connect(closeKeys, &QShortcut::activated, this, &CanvasDeckReader::reject);
    column->addLayout(header);
    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    divider->setStyleSheet(QStringLiteral("color: rgba(0,0,0,0.12);"));
    column->addWidget(divider);

    settle_ = new QTimer(this);
    // Starting it again while it runs restarts the interval, so a drag yields one timeout, counted
    // from its last resize.
    settle_->setSingleShot(true);
    settle_->setInterval(resizeSettleMs);
    connect(settle_, &QTimer::timeout, this, [this] { renderAtViewSize(); });

    // Opened here without waiting and without following a link (a FIFO at the name must not stop the
    // window); only the worker reads it.
    int openError = 0;
    pdf_ = fileio::openForReading(file, fileio::Links::refuse, &openError);
    // The upper bound keeps the later narrowing of the index to 32 bits lossless. The layout and
    // the timer must exist by now because showUnreadable() uses both; with no view created, later
    // show and resize events render nothing.
    if (!pdf_.isOpen() || page.index < 0 || page.index > std::numeric_limits<std::int32_t>::max() || !maker_) {
        showUnreadable({});
        return;
    }
    view_ = new PageView(*this, this);
    column->addWidget(view_, 1);
}

CanvasDeckReader::~CanvasDeckReader() { abandon(); }

// The close button, Ctrl+W and Escape all end here. The base class's reject() is not called, so
// the sheet does not hide itself: taking it down is left to the callback.
void CanvasDeckReader::reject() {
    if (onClose_) onClose_();
}

void CanvasDeckReader::showEvent(QShowEvent* event) {
    QDialog::showEvent(event);
    // The first render starts here, since resizes that come before the sheet is visible are
    // ignored.
    renderAtViewSize();
}

void CanvasDeckReader::resizeEvent(QResizeEvent* event) {
    QDialog::resizeEvent(event);
    // Asked again only once the size rests, so that a drag does not start a worker per step.
    if (isVisible() && view_) settle_->start();
}

void CanvasDeckReader::renderAtViewSize() {
    if (!view_) return;
    const double ratio = view_->devicePixelRatioF();
    const QSize pixels = PageWorker::boundedFit(
        QSize(int(std::floor(view_->width() * ratio)), int(std::floor(view_->height() * ratio))));
    // A size already asked for is not rendered again, whether its image has arrived or is still on
    // its way. An empty size means the view has no area to fill.
    if (pixels.isEmpty() || pixels == requested_) return;
    render(pixels);
}

void CanvasDeckReader::render(QSize pixels) {
    abandon();
    requested_ = pixels;
    // The maker consumes the handle it is given, so each render gets a duplicate and pdf_ stays
    // open for the next size.
    fileio::FileHandle pdf(::fcntl(pdf_.fd(), F_DUPFD_CLOEXEC, 0));
    if (!pdf.isOpen()) {
        showUnreadable({});
        return;
    }
    auto job = std::make_shared<Job>();
    job->owner = this;
    job_ = job;
    const double ratio = view_->devicePixelRatioF();
    // The device ratio is captured as a value because widgets may not be touched from the pool.
    // The handle sits behind a shared pointer so that it can be moved out of a closure whose
    // captures are const.
    backgroundPool().start([job, maker = maker_, pdf = std::make_shared<fileio::FileHandle>(std::move(pdf)),
                            index = std::int32_t(page_.index), pixels, ratio] {
        bool asked = false, made = false;
        std::optional<QByteArray> png;
        QString limitReason;
        PageWorker::Orders orders;
        orders.next = [&]() -> std::optional<int> {
            // One page per render: the second call returns none, which ends the order.
            if (asked) return std::nullopt;
            asked = true;
            return index;
        };
        orders.made = [&](int, std::optional<QByteArray> data) {
            made = true;
            png = std::move(data);
        };
        // Quitting abandons it too: the pool is joined as the application goes.
        orders.stop = [&] { return job->abandoned.load() || QCoreApplication::closingDown(); };
        orders.fitInto = pixels;
        orders.stopped = [&](int, const QString& reason) { limitReason = reason; };
        maker(std::move(*pdf), orders);
        if (orders.stop()) return;
        QImage image;
        // No page handed over, a page handed over as none, and an image that fails to decode all
        // leave a null image, which arrives as unreadable.
        if (made && png) image = decodePage(*png, pixels);
        image.setDevicePixelRatio(ratio);
        if (QCoreApplication* app = QCoreApplication::instance())
            QMetaObject::invokeMethod(
                app,
                [job, image = std::move(image), limitReason] {
                    // Runs on the main thread, where abandon() also clears the owner, so the sheet
                    // cannot go between the check and the call.
                    if (job->owner) job->owner->arrived(job, image, limitReason);
                },
                Qt::QueuedConnection);
    });
}

void CanvasDeckReader::abandon() {
    if (!job_) return;
    // Only signals the background work and does not wait for it; the task's own pointer keeps the
    // job alive until it ends.
    job_->abandoned = true;
    job_->owner = nullptr;
    job_.reset();
}

void CanvasDeckReader::arrived(const std::shared_ptr<Job>& job, const QImage& image, const QString& limitReason) {
    if (job != job_) return;
    job_.reset();
    if (image.isNull()) {
        showUnreadable(limitReason);
        return;
    }
    // Until this point the previous image stayed in place, so a resize shows the old page scaled,
    // not a blank one.
    image_ = image;
    view_->update();
}

void CanvasDeckReader::showUnreadable(const QString& limitReason) {
    // Dropped before the view is deleted, so that no late result can reach arrived() and touch a
    // view that is gone.
    abandon();
    settle_->stop();
    image_ = QImage();
    auto* column = static_cast<QVBoxLayout*>(layout());
    if (view_) {
        delete view_;
        view_ = nullptr;
    }
    unreadable_ = new QWidget(this);
    auto* box = new QVBoxLayout(unreadable_);
    box->addStretch(1);
    auto* heading = new QLabel(QStringLiteral("讲义副本不可读"), unreadable_);
    heading->setObjectName(QStringLiteral("canvas-reader-unreadable"));
    heading->setFont(WindowStyle::title2(font()));
    heading->setAlignment(Qt::AlignCenter);
    box->addWidget(heading);
    auto* text = new QLabel(QStringLiteral("请检查课程文件夹中的 deck.pdf。原 PDF 的移动或删除不会影响正常导入的副本。"), unreadable_);
    text->setWordWrap(true);
    text->setAlignment(Qt::AlignCenter);
    WindowStyle::setTextColor(text, WindowStyle::secondary(palette()));
    box->addWidget(text);
    if (!limitReason.isEmpty()) {
        // Which limit stopped the page's worker, as the import's alerts say it.
        limit_ = new QLabel(QStringLiteral("渲染这一页时") + limitReason + QStringLiteral("。"), unreadable_);
        limit_->setObjectName(QStringLiteral("canvas-reader-limit"));
        limit_->setWordWrap(true);
        limit_->setAlignment(Qt::AlignCenter);
        limit_->setFont(WindowStyle::callout(font()));
        WindowStyle::setTextColor(limit_, WindowStyle::secondary(palette()));
        box->addWidget(limit_);
    }
    box->addStretch(1);
    column->addWidget(unreadable_, 1);
    // A child added to a parent already on screen stays hidden until shown; before the first show,
    // the sheet shows it along with itself.
    if (isVisible()) unreadable_->show();
}

} // namespace pelmor
