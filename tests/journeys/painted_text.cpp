#include "painted_text.h"

#include "app/windows/elided_text.h"
#include "window/window_style.h"

#include <QAbstractButton>
#include <QAbstractItemView>
#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStyle>
#include <QTabBar>
#include <QToolButton>

#include <algorithm>
#include <cstdio>
#include <map>
#include <unordered_map>

using pelmor::WindowStyle::contrast;

namespace journey {

namespace {

// What stands out from the background enough to be part of a glyph, its edges included.
constexpr double kInk = 1.25;

std::string describe(const QWidget* w, const QString& text) {
    QString name = w->objectName().isEmpty() ? QString::fromLatin1(w->metaObject()->className()) : w->objectName();
    QString shown = text.simplified();
    if (shown.size() > 24) shown = shown.left(23) + QChar(0x2026);
    return QString(name + QStringLiteral(" \"") + shown + QLatin1Char('"')).toStdString();
}

// The box of a button's text, a little larger than the text: beside its indicator for a check box,
// else centred with its icon before it (the two centred together); the button's frame, its rounded
// corners, icon and menu arrow left out.
QRect buttonTextBox(const QAbstractButton* b) {
    const QString text = QString(b->text()).remove(QLatin1Char('&'));
    const QFontMetrics metrics = b->fontMetrics();
    const int width = metrics.horizontalAdvance(text), height = metrics.height();
    QRect box(0, (b->height() - height) / 2, width, height);
    if (qobject_cast<const QCheckBox*>(b) || qobject_cast<const QRadioButton*>(b)) {
        box.moveLeft(b->style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, b) +
                     b->style()->pixelMetric(QStyle::PM_CheckBoxLabelSpacing, nullptr, b));
        return box.adjusted(-2, -2, 2, 2);
    }
    bool iconShown = !b->icon().isNull();
    int room = b->width();
    if (const auto* tool = qobject_cast<const QToolButton*>(b)) {
        if (tool->toolButtonStyle() == Qt::ToolButtonTextOnly) iconShown = false;
        if (tool->toolButtonStyle() == Qt::ToolButtonIconOnly && iconShown) return {}; // the text is its tooltip's
        if (tool->menu() && tool->popupMode() == QToolButton::MenuButtonPopup) room -= 16;
    }
    const int icon = iconShown ? b->iconSize().width() + 4 : 0;
    box.moveLeft((room - icon - width) / 2 + icon);
    return box.adjusted(-2, -2, 2, 2).intersected(b->rect().adjusted(2, 2, -2, -2));
}

} // namespace

std::vector<PaintedText> paintedTexts(const QImage& picture, const QRect& box, const std::string& where,
                                      const std::vector<QRect>& skip) {
    const qreal ratio = picture.devicePixelRatio();
    const auto pixels = [&](const QRect& r) {
        return QRect(QPoint(qRound(r.left() * ratio), qRound(r.top() * ratio)), QSize(qRound(r.width() * ratio), qRound(r.height() * ratio)));
    };
    const QRect area = pixels(box).intersected(picture.rect());
    std::vector<QRect> skipped;
    for (const QRect& r : skip) skipped.push_back(pixels(r));
    const auto left = [&](int x, int y) {
        return std::any_of(skipped.begin(), skipped.end(), [&](const QRect& r) { return r.contains(x, y); });
    };
    if (area.width() < 2 || area.height() < 2) return {};
    // The background is the commonest colour of the box, unless that colour lies on hardly any of the
    // box's edge: then it is the glyphs' own (on a face shaded from row to row, where no one colour of the
    // face covers as much), and the background is the commonest colour of the edge, which runs beside
    // the text rather than through it.
    const auto commonest = [](const std::unordered_map<QRgb, int>& counts) {
        return QColor(std::max_element(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second < b.second; })->first);
    };
    std::unordered_map<QRgb, int> inBox, onEdge;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const QRgb c = picture.pixel(x, y) | 0xff000000u;
            ++inBox[c];
            if (y == area.top() || y == area.bottom() || x == area.left() || x == area.right()) ++onEdge[c];
        }
    QColor background = commonest(inBox);
    const int edge = 2 * (area.width() + area.height()) - 4;
    if (const auto it = onEdge.find(background.rgb()); it == onEdge.end() || it->second * 10 < edge) background = commonest(onEdge);
    const auto ink = [&](int x, int y) {
        return !left(x, y) && contrast(QColor(picture.pixel(x, y) | 0xff000000u), background) >= kInk;
    };

    // Lines: runs of pixel rows holding ink (the dot of an i makes a run too short to count).
    std::vector<std::pair<int, int>> bands;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        bool any = false;
        for (int x = area.left(); x <= area.right() && !any; ++x) any = ink(x, y);
        if (!any) continue;
        if (!bands.empty() && y == bands.back().second + 1) bands.back().second = y;
        else bands.push_back({y, y});
    }
    std::vector<PaintedText> out;
    for (const auto& [top, bottom] : bands) {
        const int height = bottom - top + 1;
        if (height < qRound(3 * ratio)) continue; // a rule or an underline, not a line of text
        // Runs of glyphs: a gap wider than a word space parts two texts on the line.
        const int gap = std::max(qRound(6 * ratio), height / 2);
        int start = -1, last = -1;
        const auto finish = [&] {
            if (start < 0 || last - start + 1 < qRound(3 * ratio)) return;
            QColor best = background;
            double most = 1;
            for (int y = top; y <= bottom; ++y)
                for (int x = start; x <= last; ++x) {
                    if (left(x, y)) continue;
                    const QColor c(picture.pixel(x, y) | 0xff000000u);
                    if (const double r = contrast(c, background); r > most) most = r, best = c;
                }
            out.push_back({where, best, background, most});
        };
        for (int x = area.left(); x <= area.right(); ++x) {
            bool any = false;
            for (int y = top; y <= bottom && !any; ++y) any = ink(x, y);
            if (!any) continue;
            if (start >= 0 && x - last > gap) {
                finish();
                start = -1;
            }
            if (start < 0) start = x;
            last = x;
        }
        finish();
    }
    return out;
}

std::vector<PaintedText> widgetTexts(QWidget* top, const QImage& picture) {
    std::vector<PaintedText> out;
    const auto measure = [&](QWidget* w, QRect local, const QString& text) {
        // Only what is in sight: a text scrolled partly out of its area is measured where it shows.
        local &= w->visibleRegion().boundingRect();
        if (text.trimmed().isEmpty() || local.isEmpty()) return;
        const QRect box(w->mapTo(top, local.topLeft()), local.size());
        for (PaintedText& t : paintedTexts(picture, box.intersected(top->rect()), describe(w, text))) out.push_back(std::move(t));
    };
    for (QWidget* w : top->findChildren<QWidget*>()) {
        if (!w->isVisible() || !w->isEnabled() || w->window() != top || w->width() < 4 || w->height() < 4) continue;
        if (auto* label = qobject_cast<QLabel*>(w)) {
            measure(w, label->contentsRect(), label->text());
        } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
            measure(w, buttonTextBox(button), button->text());
        } else if (auto* field = qobject_cast<QLineEdit*>(w)) {
            QRect box = field->rect().adjusted(4, 3, -4, -3);
            if (!field->text().isEmpty() && field->isClearButtonEnabled()) box.setRight(box.right() - 20);
            measure(w, box, field->text().isEmpty() ? field->placeholderText() : field->text());
        } else if (auto* combo = qobject_cast<QComboBox*>(w)) {
            measure(w, combo->rect().adjusted(4, 3, -24, -3), combo->currentText());
        } else if (auto* group = qobject_cast<QGroupBox*>(w)) {
            measure(w, QRect(0, 0, group->width(), group->fontMetrics().height() + 4), group->title());
        } else if (auto* tabs = qobject_cast<QTabBar*>(w)) {
            for (int i = 0; i < tabs->count(); ++i) measure(w, tabs->tabRect(i).adjusted(4, 3, -4, -3), tabs->tabText(i));
        } else if (auto* elided = qobject_cast<pelmor::ElidedText*>(w)) {
            measure(w, elided->rect(), elided->shownText());
        } else if (auto* list = qobject_cast<QAbstractItemView*>(w); list && list->model()) {
            QWidget* port = list->viewport();
            for (int row = 0; row < list->model()->rowCount(list->rootIndex()); ++row) {
                const QModelIndex index = list->model()->index(row, 0, list->rootIndex());
                const QRect r = list->visualRect(index).intersected(port->rect());
                if (r.isEmpty()) continue;
                const QString text = index.data(Qt::DisplayRole).toString();
                const QRect box(port->mapTo(top, r.topLeft()), r.size());
                for (PaintedText& t : paintedTexts(picture, box.intersected(top->rect()), describe(list, text.isEmpty() ? QStringLiteral("row") : text)))
                    out.push_back(std::move(t));
            }
        }
    }
    return out;
}

void printTable(const std::string& title, const std::vector<PaintedText>& texts) {
    struct Row {
        double ratio = 99;
        int count = 0;
        std::vector<std::string> where;
    };
    std::map<std::pair<QRgb, QRgb>, Row> rows;
    for (const PaintedText& t : texts) {
        Row& r = rows[{t.text.rgb(), t.background.rgb()}];
        r.ratio = std::min(r.ratio, t.ratio);
        ++r.count;
        if (r.where.size() < 3 && std::find(r.where.begin(), r.where.end(), t.where) == r.where.end()) r.where.push_back(t.where);
    }
    std::vector<std::pair<std::pair<QRgb, QRgb>, Row>> sorted(rows.begin(), rows.end());
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second.ratio < b.second.ratio; });
    std::printf("\n%s: %zu texts, %zu pairs of colours\n| text | background | ratio | texts | where |\n|---|---|---|---|---|\n",
                title.c_str(), texts.size(), sorted.size());
    for (const auto& [colours, r] : sorted) {
        std::string where;
        for (const std::string& w : r.where) where += (where.empty() ? "" : "; ") + w;
        std::printf("| %s | %s | %.2f | %d | %s |\n", QColor(colours.first).name().toLatin1().constData(),
                    QColor(colours.second).name().toLatin1().constData(), r.ratio, r.count, where.c_str());
    }
    std::fflush(stdout);
}

} // namespace journey
