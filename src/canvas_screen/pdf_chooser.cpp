#include "canvas_screen/pdf_chooser.h"

#include "window/screen_fit.h"

#include <QDir>
#include <QEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QIdentityProxyModel>
#include <QMimeDatabase>
#include <QStandardPaths>
#include <QTimer>
#include <QTreeView>

#include <algorithm>

namespace pelmor::PdfChooser {

namespace {

constexpr int nameColumn = 0;
constexpr int typeColumn = 2;

// Qt names a type after the system's MIME database and its own translations, in English where they
// have no Chinese ("PDF document", "Folder"): the list of a Chinese interface names them in Chinese.
class ChineseTypes final : public QIdentityProxyModel {
public:
    using QIdentityProxyModel::QIdentityProxyModel;

    QVariant data(const QModelIndex& index, int role) const override {
        QVariant shown = QIdentityProxyModel::data(index, role);
        if (index.column() != typeColumn || role != Qt::DisplayRole || shown.toString().isEmpty()) return shown;
        const auto* files = qobject_cast<const QFileSystemModel*>(sourceModel());
        if (!files) return shown;
        // The type is known, so is the rest of what the model read: no file is read here.
        const QModelIndex source = mapToSource(index).siblingAtColumn(nameColumn);
        if (files->isDir(source)) return QStringLiteral("文件夹");
        if (mimes_.mimeTypeForFile(files->fileName(source), QMimeDatabase::MatchExtension).inherits(QStringLiteral("application/pdf")))
            return pdfType;
        return shown;
    }

private:
    QMimeDatabase mimes_;
};

// Qt sizes the list's columns for Latin samples ("128.88 GB", "10/29/81 02:02PM"), which cut a Chinese
// date and a size written the locale's way. The size, type and date columns take the width of their
// texts and the name column the rest; as the rows arrive (from a thread, their sizes and dates after
// their names) the chooser widens, as far as its screen allows, until every column holds its texts.
void holdColumns(QFileDialog* dialog, QTreeView* list) {
    QHeaderView* header = list->header();
    header->setStretchLastSection(false);
    for (int c = 0; c < header->count(); ++c)
        header->setSectionResizeMode(c, c == nameColumn ? QHeaderView::Stretch : QHeaderView::ResizeToContents);
    auto* widen = new QTimer(dialog);
    widen->setSingleShot(true);
    widen->setInterval(0);
    QObject::connect(widen, &QTimer::timeout, dialog, [dialog, list] {
        const QAbstractItemView* view = list;
        const QHeaderView* header = list->header();
        int needed = 0;
        for (int c = 0; c < header->count(); ++c)
            if (!header->isSectionHidden(c)) needed += std::max(view->sizeHintForColumn(c), header->sectionSizeHint(c));
        const int short_ = needed - list->viewport()->width();
        if (short_ <= 0) return;
        resizeOver(dialog, dialog->size() + QSize(short_, 0), dialog->parentWidget() ? dialog->parentWidget()->window() : nullptr);
    });
    const QAbstractItemModel* model = list->model();
    const auto later = [widen] { widen->start(); };
    QObject::connect(model, &QAbstractItemModel::dataChanged, widen, later);
    QObject::connect(model, &QAbstractItemModel::rowsInserted, widen, later);
    QObject::connect(model, &QAbstractItemModel::layoutChanged, widen, later);
    QObject::connect(model, &QAbstractItemModel::modelReset, widen, later);
}

// Qt makes its dialog's widgets when it first shows one that no desktop's dialog stands in for: the
// list is set up then.
class OwnListSetup final : public QObject {
public:
    explicit OwnListSetup(QFileDialog* dialog) : QObject(dialog), dialog_(dialog) { dialog->installEventFilter(this); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != dialog_ || event->type() != QEvent::Show) return false;
        dialog_->removeEventFilter(this);
        if (auto* list = dialog_->findChild<QTreeView*>(QStringLiteral("treeView"))) {
            dialog_->setProxyModel(new ChineseTypes(dialog_));
            holdColumns(dialog_, list);
        }
        return false;
    }

private:
    QFileDialog* dialog_;
};

} // namespace

QFileDialog* make(QWidget* parent) {
    // Slides are downloaded into the documents folder (the home folder where there is none), not into
    // whatever folder the program was started from.
    const QString documents = QStandardPaths::writableLocation(QStandardPaths::DocumentsLocation);
    // The filter named in Chinese, as the list names the type.
    auto* dialog = new QFileDialog(parent, QStringLiteral("导入 PDF"), QFileInfo(documents).isDir() ? documents : QDir::homePath(),
                                   pdfType + QStringLiteral(" (*.pdf *.PDF)"));
    dialog->setObjectName(QStringLiteral("canvas-pdf-chooser"));
    dialog->setFileMode(QFileDialog::ExistingFile);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    new OwnListSetup(dialog);
    // Over the middle of its window: a window manager left to place it puts it in a corner.
    dialog->adjustSize();
    centreOver(dialog, parent ? parent->window() : nullptr);
    return dialog;
}

} // namespace pelmor::PdfChooser
