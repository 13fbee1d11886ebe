#include "canvas/canvas_deck_reader.h"

#include "records/file_io.h"
#include "window/window_style.h"

#include <QFile>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPdfDocument>
#include <QPdfPageNavigator>
#include <QPdfView>
#include <QPushButton>
#include <QVBoxLayout>

namespace pelmor {

CanvasDeckReader::CanvasDeckReader(const QString& file, const DeckPage& page, std::function<void()> onClose, QWidget* parent)
    : QDialog(parent), page_(page), onClose_(std::move(onClose)) {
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
    close_->setAutoDefault(false);
    connect(close_, &QPushButton::clicked, this, &CanvasDeckReader::reject);
    header->addWidget(close_);
    column->addLayout(header);
    auto* divider = new QFrame(this);
    divider->setFrameShape(QFrame::HLine);
    divider->setFrameShadow(QFrame::Plain);
    divider->setStyleSheet(QStringLiteral("color: rgba(0,0,0,0.12);"));
    column->addWidget(divider);

    // Its own document each time: nothing is kept after the sheet closes. Read from a descriptor opened
    // without waiting and without following a link: a FIFO at the name must not stop the window.
    document_ = new QPdfDocument(this);
    int openError = 0;
    fileio::FileHandle handle = fileio::openForReading(file, fileio::Links::refuse, &openError);
    auto* device = new QFile(this);
    if (handle.isOpen() && device->open(handle.fd(), QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        handle.release();
        document_->load(device);
    }
    const bool opened = device->isOpen() && document_->status() == QPdfDocument::Status::Ready && page.index >= 0 &&
                        page.index < document_->pageCount();
    if (opened) {
        view_ = new QPdfView(this);
        view_->setDocument(document_);
        view_->setPageMode(QPdfView::PageMode::SinglePage);
        view_->setZoomMode(QPdfView::ZoomMode::FitInView);
        // Qt's fit leaves out the document margins and would scroll the page's last few points.
        view_->setDocumentMargins(QMargins(0, 0, 0, 0));
        view_->pageNavigator()->jump(int(page.index), QPointF(), 0);
        column->addWidget(view_, 1);
    } else {
        auto* box = new QVBoxLayout;
        box->addStretch(1);
        auto* heading = new QLabel(QStringLiteral("讲义副本不可读"), this);
        heading->setObjectName(QStringLiteral("canvas-reader-unreadable"));
        heading->setFont(WindowStyle::title2(font()));
        heading->setAlignment(Qt::AlignCenter);
        box->addWidget(heading);
        auto* text = new QLabel(QStringLiteral("请检查课程文件夹中的 deck.pdf。原 PDF 的移动或删除不会影响正常导入的副本。"), this);
        text->setWordWrap(true);
        text->setAlignment(Qt::AlignCenter);
        WindowStyle::setTextColor(text, WindowStyle::secondary(palette()));
        box->addWidget(text);
        box->addStretch(1);
        column->addLayout(box, 1);
    }
}

CanvasDeckReader::~CanvasDeckReader() = default;

void CanvasDeckReader::reject() {
    if (onClose_) onClose_();
}

} // namespace pelmor
