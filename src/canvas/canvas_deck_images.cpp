#include "canvas/canvas_deck_images.h"

#include "canvas/canvas_card_drawing.h"
#include "canvas/page_thumbnails.h"

#include "assistant/background.h"
#include "records/file_io.h"

#include <QCoreApplication>
#include <QFile>
#include <QPdfDocument>

#include <algorithm>
#include <mutex>
#include <vector>

namespace pelmor {

namespace {
const QColor blue(0, 122, 255);
const QColor darkGray = QColor::fromRgbF(1.0 / 3, 1.0 / 3, 1.0 / 3);

QString thumbnailName(int index) { return QStringLiteral("deck-thumbs/%1.png").arg(index); }

// The largest stored page image that is read: a page rendered at the size the cards use is a small
// fraction of this; anything larger was not written by this program.
constexpr qint64 kThumbnailLimit = qint64(32) << 20;
} // namespace

// Main thread only, but for the queue below; the background reads carry a copy of the pointer and post their
// results back.
struct CanvasDeckImages::Loads {
    CanvasDeckImages* owner = nullptr; // none once the owner went
    quint64 generation = 0;            // a new folder drops the reads still under way for the old one
    std::function<void()> loaded;

    // The reads asked for and not yet started. They are started from a background task, not from
    // the paint event that asks: starting one may create a pool thread, which costs the frame up to
    // a millisecond each (a deck that lands asks for every page in view at once).
    std::mutex queueMutex;
    std::vector<Read> queue;
    bool dispatching = false; // a task is starting the queued reads
};

struct CanvasDeckImages::Read {
    quint64 generation;
    QString folder;
    int index;
};

CanvasDeckImages::CanvasDeckImages() { cache_.setMaxCost(costLimit); }
CanvasDeckImages::~CanvasDeckImages() {
    if (loads_) loads_->owner = nullptr;
}

void CanvasDeckImages::loadInBackground(std::function<void()> loaded) {
    if (!loads_) loads_ = std::make_shared<Loads>();
    loads_->owner = this;
    loads_->loaded = std::move(loaded);
}

CanvasDeckImages::Page CanvasDeckImages::prepare(int index) {
    if (cache_.contains(index)) return Page::ready;
    if (!loads_ || !folder_ || notStored_.contains(index)) return Page::here;
    if (loading_.contains(index)) return Page::loading;
    loading_.insert(index);
    {
        std::lock_guard lock(loads_->queueMutex);
        loads_->queue.push_back({loads_->generation, *folder_, index});
        if (loads_->dispatching) return Page::loading;
        loads_->dispatching = true;
    }
    backgroundPool().start([loads = loads_] {
        for (;;) {
            std::vector<Read> reads;
            {
                std::lock_guard lock(loads->queueMutex);
                if (loads->queue.empty()) {
                    loads->dispatching = false;
                    return;
                }
                reads.swap(loads->queue);
            }
            for (Read& r : reads) backgroundPool().start([loads, r = std::move(r)] { read(loads, r); });
        }
    });
    return Page::loading;
}

void CanvasDeckImages::read(const std::shared_ptr<Loads>& loads, const Read& r) {
    QImage image;
    if (const fileio::ReadResult stored = fileio::readBelow(r.folder, thumbnailName(r.index), kThumbnailLimit); !stored.error)
        image = QImage::fromData(stored.bytes, "PNG");
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [loads, generation = r.generation, index = r.index, image = std::move(image)] {
            CanvasDeckImages* owner = loads->owner;
            if (!owner || loads->generation != generation) return;
            owner->arrived(index, image);
        },
        Qt::QueuedConnection);
}

void CanvasDeckImages::arrived(int index, const QImage& image) {
    loading_.remove(index);
    if (image.isNull()) notStored_.insert(index);
    else cache_.insert(index, new QImage(image), imageCost);
    if (loads_->loaded) loads_->loaded();
}

void CanvasDeckImages::setFolder(std::optional<QString> folder, bool writable) {
    writable_ = writable;
    if (folder == folder_) return;
    folder_ = std::move(folder);
    document_.reset();
    pdfFile_.reset();
    documentFailed_ = false;
    cache_.clear();
    loading_.clear();
    notStored_.clear();
    if (loads_) ++loads_->generation;
}

std::optional<QImage> CanvasDeckImages::image(int index) {
    if (!folder_ || index < 0) return std::nullopt;
    if (QImage* cached = cache_.object(index)) return *cached;
    // Read from a descriptor opened without waiting and without following a link: a FIFO or a link
    // at either name must not stop the paint event that asks.
    if (const fileio::ReadResult stored = fileio::readBelow(*folder_, thumbnailName(index), kThumbnailLimit);
        !stored.error) {
        if (QImage image = QImage::fromData(stored.bytes, "PNG"); !image.isNull()) {
            cache_.insert(index, new QImage(image), imageCost);
            return image;
        }
    }
    // A missing or unreadable PDF is remembered until the folder changes, so redraws stay cheap.
    if (!document_ && !documentFailed_) {
        ++openAttempts_;
        int err = 0;
        fileio::FileHandle handle = fileio::openForReadingBelow(*folder_, QString(LessonDeck::defaultFileName), &err);
        auto file = std::make_unique<QFile>();
        auto document = std::make_unique<QPdfDocument>();
        // The document reads its pages from the file as it renders them: both live as long as it does.
        if (handle.isOpen() && file->open(handle.fd(), QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
            handle.release();
            document->load(file.get());
        }
        if (file->isOpen() && document->status() == QPdfDocument::Status::Ready) {
            pdfFile_ = std::move(file);
            document_ = std::move(document);
        } else {
            documentFailed_ = true;
        }
    }
    if (!document_ || index >= document_->pageCount()) return std::nullopt;
    const auto data = PageThumbnails::pngData(*document_, index);
    if (!data) return std::nullopt;
    if (writable_) {
        // Failures to write back are ignored: the image is still shown and cached. A link on the way
        // (a shared folder's "deck-thumbs" pointing elsewhere) is a failure, never followed.
        if (fileio::makeFolderBelow(*folder_, QStringLiteral("deck-thumbs")) == 0) {
            try {
                fileio::atomicWriteBelow(*folder_, thumbnailName(index), *data);
            } catch (const Error&) {
            }
        }
    }
    QImage rendered = QImage::fromData(*data, "PNG");
    if (rendered.isNull()) return std::nullopt;
    cache_.insert(index, new QImage(rendered), imageCost);
    return rendered;
}

QString CanvasDeckImages::caption(const DeckPage& page, bool candidate) {
    return candidate ? QStringLiteral("松开关联到第 %1 页").arg(page.index + 1)
                     : QStringLiteral("讲义 · 第 %1 页").arg(page.index + 1);
}

void CanvasDeckImages::draw(const DeckPage& page, const QRectF& r, bool selected, bool candidate, QPainter& painter) {
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(r, Qt::white);
    QPen border(candidate || selected ? blue : QColor::fromRgbF(0.78, 0.78, 0.78), candidate ? 4 : 1.5);
    border.setJoinStyle(Qt::MiterJoin);
    painter.setPen(border);
    painter.setBrush(Qt::NoBrush);
    painter.drawRect(r);

    const QRectF area(r.left() + 12, r.top() + 12, r.width() - 24, r.height() - 65);
    const int index = int(page.index) == page.index ? int(page.index) : -1;
    // Blank while the image is on its way.
    const bool loading = index >= 0 && prepare(index) == Page::loading;
    if (const auto image = loading ? std::nullopt : this->image(index);
        image && image->width() > 0 && image->height() > 0) {
        const double f = std::min(area.width() / image->width(), area.height() / image->height());
        QRectF target(0, 0, image->width() * f, image->height() * f);
        target.moveCenter(area.center());
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(target, *image);
    } else if (!loading) {
        painter.setFont(CanvasFonts::font(15, QFont::Normal));
        painter.setPen(darkGray);
        painter.drawText(area, Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop,
                         QStringLiteral("讲义副本不可读\n请检查课程文件夹中的 deck.pdf"));
    }

    // Texts hang from their top-left corner.
    const QFont captionFont = CanvasFonts::font(15, QFont::DemiBold);
    painter.setFont(captionFont);
    painter.setPen(blue);
    painter.drawText(QPointF(r.left() + 14, r.bottom() - 44 + QFontMetricsF(captionFont).ascent()), caption(page, candidate));
    const QFont hintFont = CanvasFonts::font(11, QFont::Normal);
    painter.setFont(hintFont);
    painter.setPen(darkGray);
    painter.drawText(QPointF(r.left() + 14, r.bottom() - 23 + QFontMetricsF(hintFont).ascent()),
                     QStringLiteral("双击查看原 PDF · 拖动调整位置"));
    painter.restore();
}

} // namespace pelmor
