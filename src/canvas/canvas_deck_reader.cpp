#include "canvas/canvas_deck_reader.h"

#include "window/plain_text.h"
#include "window/window_style.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPdfDocument>
#include <QPdfPageNavigator>
#include <QPdfView>
#include <QPointer>
#include <QPushButton>
#include <QStyle>
#include <QVBoxLayout>

namespace pelmor {

namespace {

// One page of a document, fitted to the view; it keeps the document and page it was made with.
class CanvasPDFView : public QPdfView {
public:
    CanvasPDFView(QPdfDocument* document, int index, QWidget* parent) : QPdfView(parent) {
        setDocument(document);
        setPageMode(QPdfView::PageMode::SinglePage);
        setZoomMode(QPdfView::ZoomMode::FitInView);
        // Qt's fit leaves out the document margins and would scroll the page's last few points.
        setDocumentMargins(QMargins(0, 0, 0, 0));
        if (index >= 0 && index < document->pageCount()) pageNavigator()->jump(index, {}, 0);
    }
};

QWidget* unavailableView(QWidget* parent) {
    auto* box = new QWidget(parent);
    auto* layout = new QVBoxLayout(box);
    layout->addStretch();
    auto* icon = new QLabel(box);
    icon->setPixmap(box->style()->standardIcon(QStyle::SP_FileIcon).pixmap(48, 48));
    icon->setAlignment(Qt::AlignCenter);
    layout->addWidget(icon);
    QLabel* title = plainLabel(QStringLiteral("讲义副本不可读"), box);
    title->setFont(WindowStyle::title2(box->font()));
    title->setAlignment(Qt::AlignCenter);
    layout->addWidget(title);
    QLabel* description =
        plainLabel(QStringLiteral("请检查课程文件夹中的 deck.pdf。原 PDF 的移动或删除不会影响正常导入的副本。"), box);
    description->setWordWrap(true);
    description->setAlignment(Qt::AlignCenter);
    WindowStyle::setTextColor(description, WindowStyle::secondary(box->palette()));
    layout->addWidget(description);
    layout->addStretch();
    return box;
}

} // namespace

QString CanvasDeckReader::title(const DeckPage& page) {
    return QStringLiteral("讲义 · 第 %1 页").arg(page.index + 1);
}

CanvasDeckReader::CanvasDeckReader(const QString& file, const DeckPage& page, std::function<void()> onClose,
                                   QWidget* parent)
    : QDialog(parent), onClose_(std::move(onClose)) {
    setWindowTitle(title(page));
    setPalette(WindowStyle::lightPalette());
    setAutoFillBackground(true);
    QPalette white = palette();
    white.setColor(QPalette::Window, Qt::white);
    setPalette(white);
    setMinimumSize(650, 550);
    resize(800, 800);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* header = new QHBoxLayout;
    header->setContentsMargins(16, 16, 16, 16);
    QLabel* heading = plainLabel(title(page), this);
    heading->setFont(WindowStyle::headline(font()));
    header->addWidget(heading);
    header->addStretch();
    close_ = new QPushButton(QStringLiteral("关闭"), this);
    close_->setAutoDefault(false);
    connect(close_, &QPushButton::clicked, this, &CanvasDeckReader::finish);
    header->addWidget(close_);
    layout->addLayout(header);
    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    layout->addWidget(divider);

    // The PDF is opened for this sheet alone; a copy that does not open, asks for a password or lacks
    // the page is reported in place of the page.
    document_ = new QPdfDocument(this);
    const bool readable = page.index >= 0 && document_->load(file) == QPdfDocument::Error::None &&
                          document_->status() == QPdfDocument::Status::Ready && page.index < document_->pageCount();
    if (readable) {
        view_ = new CanvasPDFView(document_, int(page.index), this);
        layout->addWidget(view_, 1);
    } else {
        layout->addWidget(unavailableView(this), 1);
    }
}

CanvasDeckReader::~CanvasDeckReader() = default;

void CanvasDeckReader::reject() { finish(); }

void CanvasDeckReader::finish() {
    QPointer<CanvasDeckReader> self(this);
    if (onClose_) onClose_();
    if (self) QDialog::done(QDialog::Rejected);
}

} // namespace pelmor
