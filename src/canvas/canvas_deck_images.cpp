#include "canvas/canvas_deck_images.h"

#include "canvas/canvas_card_drawing.h"
#include "canvas/page_worker_client.h"

#include "records/background.h"
#include "records/file_io.h"

#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <map>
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

struct CanvasDeckImages::Read {
    quint64 generation;
    QString folder;
    bool writable;
    int index;
    int side;
};

// Shared with the background work, which carries a copy of the pointer and posts its results back.
// `owner` and `loaded` belong to the main thread; the rest is guarded by `mutex` or atomic.
struct CanvasDeckImages::Loads {
    CanvasDeckImages* owner = nullptr; // none once the owner went
    std::function<void()> loaded;
    std::atomic<quint64> generation{0}; // a new folder drops the work still under way for the old one
    std::atomic<bool> ended{false};     // the owner went: makers stop

    std::mutex mutex;
    PageMaker maker;
    // The reads asked for and not yet started. They are started from a background task, not from
    // the paint event that asks: starting one may create a pool thread, which costs the frame up to
    // a millisecond each (a deck that lands asks for every page in view at once).
    std::vector<Read> queue;
    bool dispatching = false; // a task is starting the queued reads
    // The pages without a stored image, for the one task that has them made.
    std::deque<Read> toMake;
    bool making = false;

    bool wanted(quint64 g) const { return !ended && generation == g; }
};

namespace {

// The page as drawn at a level: fitted into side × side, ready to be drawn without conversion.
QImage atLevel(const QImage& stored, int side) {
    QImage image = stored;
    if (side > 0 && std::max(image.width(), image.height()) > side)
        image = image.scaled(side, side, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    return image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
}

} // namespace

CanvasDeckImages::CanvasDeckImages() : loads_(std::make_shared<Loads>()) {
    loads_->owner = this;
    loads_->maker = [setup = PageWorkerClient::lessonPagesSetup()](fileio::FileHandle pdf, const PageWorker::Orders& orders) {
        PageWorkerClient::makePages(std::move(pdf), orders, setup);
    };
}
CanvasDeckImages::~CanvasDeckImages() {
    loads_->owner = nullptr;
    loads_->ended = true;
}

void CanvasDeckImages::loadInBackground(std::function<void()> loaded) { loads_->loaded = std::move(loaded); }

void CanvasDeckImages::setPageMaker(PageMaker maker) {
    std::lock_guard lock(loads_->mutex);
    loads_->maker = std::move(maker);
}

int CanvasDeckImages::level(double pixels) {
    for (const int side : levels)
        if (side >= pixels) return side;
    return levels[std::size(levels) - 1];
}

void CanvasDeckImages::beginFrame(double density, int pages) {
    ++frame_;
    inFrame_ = true;
    density_ = density;
    frameBudget_ = costLimit;
    // The largest level at which every page of the frame fits the budget, counted at its worst
    // (square) size; the lowest when none does (the budget then runs out part way through).
    frameSideCap_ = levels[0];
    for (const int side : levels)
        if (qsizetype(std::max(pages, 1)) * side * side * 4 <= costLimit) frameSideCap_ = side;
}

const QImage* CanvasDeckImages::pick(int index, int side, bool* loading) {
    const Key key{index, side};
    const qsizetype worst = qsizetype(side) * side * 4;
    const bool affordable = frameBudget_ >= worst;
    if (affordable) frameBudget_ -= worst;
    if (auto it = cache_.find(key); it != cache_.end()) {
        it->used = it->wanted = frame_;
        return &it->image;
    }
    *loading = folder_ && !unmade_.contains(index);
    if (!*loading) return nullptr;
    if (affordable && folder_) {
        if (auto asked = loading_.find(key); asked != loading_.end()) {
            *asked = frame_;
        } else {
            loading_.insert(key, frame_);
            std::lock_guard lock(loads_->mutex);
            loads_->queue.push_back({loads_->generation, *folder_, writable_, index, side});
            if (!loads_->dispatching) {
                loads_->dispatching = true;
                backgroundPool().start([loads = loads_] {
                    for (;;) {
                        std::vector<Read> reads;
                        {
                            std::lock_guard lock(loads->mutex);
                            if (loads->queue.empty()) {
                                loads->dispatching = false;
                                return;
                            }
                            reads.swap(loads->queue);
                        }
                        for (Read& r : reads) backgroundPool().start([loads, r = std::move(r)] { read(loads, r); });
                    }
                });
            }
        }
    }
    // Meanwhile the page at another level, the nearest.
    Entry* nearest = nullptr;
    int nearestSide = 0;
    for (const int other : levels) {
        if (other == side) continue;
        auto it = cache_.find(Key{index, other});
        if (it != cache_.end() && (!nearest || std::abs(other - side) < std::abs(nearestSide - side))) {
            nearest = &*it;
            nearestSide = other;
        }
    }
    if (!nearest) return nullptr;
    nearest->used = frame_;
    return &nearest->image;
}

void CanvasDeckImages::read(const std::shared_ptr<Loads>& loads, const Read& r) {
    if (!loads->wanted(r.generation)) return;
    if (const fileio::ReadResult stored = fileio::readBelow(r.folder, thumbnailName(r.index), kThumbnailLimit); !stored.error)
        if (const QImage image = QImage::fromData(stored.bytes, "PNG"); !image.isNull()) return deliver(loads, r, image);
    // No readable stored image: made from the PDF by the one task that makes pages.
    {
        std::lock_guard lock(loads->mutex);
        loads->toMake.push_back(r);
        if (loads->making) return;
        loads->making = true;
    }
    make(loads, r);
}

void CanvasDeckImages::make(const std::shared_ptr<Loads>& loads, const Read& first) {
    quint64 generation = first.generation;
    QString folder = first.folder;
    for (;;) {
        PageMaker maker;
        {
            std::lock_guard lock(loads->mutex);
            while (!loads->toMake.empty() && !loads->wanted(loads->toMake.front().generation)) loads->toMake.pop_front();
            if (loads->toMake.empty()) {
                loads->making = false;
                return;
            }
            generation = loads->toMake.front().generation;
            folder = loads->toMake.front().folder;
            maker = loads->maker;
        }
        // The pages handed to the maker, each with the levels asked for it.
        std::map<int, std::vector<Read>> asked;
        int handedOver = 0;
        std::map<int, QString> limits; // the limit that stopped the worker on a page
        PageWorker::Orders orders;
        orders.stop = [&] { return !loads->wanted(generation); };
        orders.next = [&]() -> std::optional<int> {
            std::lock_guard lock(loads->mutex);
            while (!loads->toMake.empty()) {
                Read r = std::move(loads->toMake.front());
                loads->toMake.pop_front();
                if (r.generation != generation) continue; // an old folder's (a new one's waits for the next round)
                auto [it, fresh] = asked.try_emplace(r.index);
                it->second.push_back(std::move(r));
                if (fresh) return it->first;
            }
            return std::nullopt;
        };
        orders.stopped = [&](int page, const QString& reason) { limits[page] = reason; };
        orders.made = [&](int page, std::optional<QByteArray> png) {
            auto it = asked.find(page);
            if (it == asked.end()) return;
            ++handedOver;
            const std::vector<Read> reads = std::move(it->second);
            asked.erase(it);
            QImage image;
            if (png) image = QImage::fromData(*png, "PNG");
            // Written back so that the next opening finds it; failures are ignored (it is still shown).
            // A link on the way (a shared folder's "deck-thumbs" pointing elsewhere) is never followed.
            if (!image.isNull() && reads.front().writable && loads->wanted(generation) &&
                fileio::makeFolderBelow(folder, QStringLiteral("deck-thumbs")) == 0) {
                try {
                    fileio::atomicWriteBelow(folder, thumbnailName(page), *png);
                } catch (const Error&) {
                }
            }
            const auto limit = limits.find(page);
            for (const Read& r : reads) deliver(loads, r, image, limit != limits.end() ? limit->second : QString());
        };
        int error = 0;
        fileio::FileHandle pdf = fileio::openForReadingBelow(folder, QString(LessonDeck::defaultFileName), &error);
        if (!pdf.isOpen() || !maker) {
            // No copy to make pages from: none of the pages asked for there can be made.
            while (orders.next()) {}
            for (const auto& [page, reads] : asked)
                for (const Read& r : reads) deliver(loads, r, QImage());
            continue;
        }
        maker(std::move(pdf), orders);
        if (asked.empty() || !loads->wanted(generation)) continue;
        // Pages taken and not handed over: their worker ended on an earlier page, which it handed over
        // as none. They are asked again, in a worker of their own. A maker that handed nothing over gives
        // them up, so that a round never repeats without end.
        if (handedOver == 0) {
            for (const auto& [page, reads] : asked)
                for (const Read& r : reads) deliver(loads, r, QImage());
            continue;
        }
        std::lock_guard lock(loads->mutex);
        for (auto it = asked.rbegin(); it != asked.rend(); ++it)
            for (Read& r : it->second) loads->toMake.push_front(std::move(r));
    }
}

void CanvasDeckImages::deliver(const std::shared_ptr<Loads>& loads, const Read& r, const QImage& stored,
                               const QString& limit) {
    if (!loads->wanted(r.generation)) return;
    QImage image = stored.isNull() ? QImage() : atLevel(stored, r.side);
    QMetaObject::invokeMethod(
        QCoreApplication::instance(),
        [loads, generation = r.generation, key = Key{r.index, r.side}, image = std::move(image), limit] {
            CanvasDeckImages* owner = loads->owner;
            if (!owner || loads->generation != generation) return;
            owner->arrived(key, image, limit);
        },
        Qt::QueuedConnection);
}

void CanvasDeckImages::arrived(const Key& key, const QImage& image, const QString& limit) {
    const quint64 wanted = loading_.take(key);
    if (image.isNull()) unmade_.insert(key.index, limit);
    else insert(key, image, wanted);
    if (loads_->loaded) loads_->loaded();
}

void CanvasDeckImages::insert(const Key& key, const QImage& image, quint64 wanted) {
    if (auto old = cache_.find(key); old != cache_.end()) {
        held_ -= old->image.sizeInBytes();
        cache_.erase(old);
    }
    cache_.insert(key, Entry{image, wanted, wanted});
    held_ += image.sizeInBytes();
    // Only the pages the current frame draws at their level may take it beyond the limit.
    while (held_ > costLimit) {
        auto victim = cache_.end();
        for (auto it = cache_.begin(); it != cache_.end(); ++it)
            if (it->wanted != frame_ && (victim == cache_.end() || it->used < victim->used)) victim = it;
        if (victim == cache_.end()) break;
        held_ -= victim->image.sizeInBytes();
        cache_.erase(victim);
    }
}

void CanvasDeckImages::clear() {
    cache_.clear();
    held_ = 0;
    loading_.clear();
    unmade_.clear();
}

void CanvasDeckImages::setFolder(std::optional<QString> folder, bool writable) {
    writable_ = writable;
    if (folder == folder_) return;
    folder_ = std::move(folder);
    clear();
    ++loads_->generation;
}

QString CanvasDeckImages::unreadableText(const QString& limit) {
    QString text = QStringLiteral("讲义副本不可读\n请检查课程文件夹中的 deck.pdf");
    // Which limit stopped the page's worker, as the page reader says it.
    if (!limit.isEmpty()) text += QStringLiteral("\n渲染这一页时") + limit + QStringLiteral("。");
    return text;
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
    const QImage* image = nullptr;
    bool loading = false; // blank while the image is on its way
    if (index >= 0) {
        if (!inFrame_) {
            // A frame of its own, at the density the painter draws with.
            ++frame_;
            const QTransform& t = painter.worldTransform();
            density_ = std::hypot(t.m11(), t.m12()) * (painter.device() ? painter.device()->devicePixelRatioF() : 1.0);
            frameBudget_ = costLimit;
        }
        int side = level(std::max(area.width(), area.height()) * density_);
        if (inFrame_) side = std::min(side, frameSideCap_);
        image = pick(index, side, &loading);
    }
    if (image && image->width() > 0 && image->height() > 0) {
        const double f = std::min(area.width() / image->width(), area.height() / image->height());
        QRectF target(0, 0, image->width() * f, image->height() * f);
        target.moveCenter(area.center());
        painter.setRenderHint(QPainter::SmoothPixmapTransform);
        painter.drawImage(target, *image);
    } else if (!loading) {
        painter.setFont(CanvasFonts::font(15, QFont::Normal));
        painter.setPen(darkGray);
        painter.drawText(area, Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, unreadableText(unmade_.value(index)));
    }

    // Texts hang from their top-left corner.
    const QFont captionFont = CanvasFonts::font(15, QFont::DemiBold);
    painter.setFont(captionFont);
    painter.setPen(CanvasCardDrawing::readableAccent(blue));
    painter.drawText(QPointF(r.left() + 14, r.bottom() - 44 + QFontMetricsF(captionFont).ascent()), caption(page, candidate));
    const QFont hintFont = CanvasFonts::font(11, QFont::Normal);
    painter.setFont(hintFont);
    painter.setPen(darkGray);
    painter.drawText(QPointF(r.left() + 14, r.bottom() - 23 + QFontMetricsF(hintFont).ascent()),
                     QStringLiteral("双击查看原 PDF · 拖动调整位置"));
    painter.restore();
}

} // namespace pelmor
