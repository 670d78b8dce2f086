/*
 * Shows a modal list of found instruments while the search runs on a detached worker thread. The
 * worker touches no widget: it posts its answer to the main thread, where the link's deliver
 * function filters the entries, fills the list and stops the progress bar. The link belongs to the
 * running dialog and the worker refers to it only weakly, so an answer that comes after the dialog
 * has closed is dropped.
 */
#include "platform/ui/qt/find_dialog.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/system/event_loop.h"
#include "platform/ui/finder.h"

namespace sb::ui {

namespace {

constexpr std::chrono::milliseconds kProgressTick{100};

// Lets the worker post its answer to a dialog that may already be gone.
struct SearchLink {
    QDialog* dialog = nullptr;                             // main thread only
    std::function<void(std::vector<FoundChoice>)> deliver; // main thread only
};

} // namespace

std::optional<FindResult> run_find_dialog(QWidget* parent, const QString& field_name, bool for_port,
                                          int max_length) {
    QDialog dialog(parent);
    dialog.setObjectName("FindDialog");
    dialog.setWindowTitle(QStringLiteral("Find: %1").arg(field_name));
    auto* layout = new QVBoxLayout(&dialog);
    auto* status = new QLabel(QStringLiteral("Searching the LAN, USB and serial ports…"));
    auto* progress = new QProgressBar;
    progress->setObjectName("FindProgress");
    // The bar counts in milliseconds, so the elapsed time can be set on it without scaling.
    progress->setRange(0, static_cast<int>(std::chrono::milliseconds(kFindTime).count()));
    progress->setTextVisible(false);
    progress->setAccessibleName(QStringLiteral("Search progress"));
    auto* list = new QListWidget;
    list->setObjectName("FindList");
    list->setAccessibleName(QStringLiteral("Instruments found"));
    list->setMinimumWidth(640);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    QPushButton* use = buttons->button(QDialogButtonBox::Ok);
    use->setText(QStringLiteral("Use"));
    use->setEnabled(false);
    layout->addWidget(status);
    layout->addWidget(progress);
    layout->addWidget(list);
    layout->addWidget(buttons);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    QObject::connect(list, &QListWidget::currentRowChanged, use,
                     [use](int row) { use->setEnabled(row >= 0); });
    QObject::connect(list, &QListWidget::itemDoubleClicked, &dialog, &QDialog::accept);

    QElapsedTimer elapsed;
    elapsed.start();
    QTimer tick;
    tick.setInterval(kProgressTick);
    // Capped at the maximum because a progress bar ignores a value outside its range; a search
    // that overruns its time leaves the bar full.
    QObject::connect(&tick, &QTimer::timeout, progress, [progress, &elapsed] {
        progress->setValue(
            static_cast<int>(std::min<qint64>(elapsed.elapsed(), progress->maximum())));
    });
    tick.start();

    // Holds one entry per list row, in the same order; deliver adds to both together, and the row
    // chosen at the end is an index into this.
    std::vector<FindResult> choices;
    bool answered = false;
    auto link = std::make_shared<SearchLink>();
    link->dialog = &dialog;
    // Captures this function's locals by reference, so it must run on the main thread and before
    // this function returns.
    link->deliver = [&](std::vector<FoundChoice> found) {
        answered = true;
        tick.stop();
        progress->setValue(progress->maximum());
        for (const auto& entry : found) {
            // A port field drops an entry with neither a port number nor a device: port 0 with a
            // device stays, port 0 without one goes. A text field compares the resource's length
            // in bytes: with max_length 10, one of 10 bytes stays and one of 11 goes.
            if ((for_port && entry.port_number <= 0 && entry.device.empty()) ||
                (!for_port && static_cast<int>(entry.resource.size()) > max_length))
                continue;
            choices.push_back({entry.resource, entry.port_number, entry.device});
            const QString description = QString::fromStdString(entry.description);
            // A device without a number of its own is bound to the number in the field.
            const QString shown =
                !for_port ? QString::fromStdString(entry.resource) + "  " + description
                : entry.port_number > 0
                    ? QString::number(entry.port_number) + "  (" + description + ")"
                    : description;
            list->addItem(shown);
        }
        status->setText(choices.empty() ? QStringLiteral("Nothing found.")
                                        : QStringLiteral("Found %1.").arg(choices.size()));
        // Selecting the first row also enables "Use", through currentRowChanged; with an empty
        // list the button stays disabled.
        if (!choices.empty())
            list->setCurrentRow(0);
    };

    const InstrumentSearch search = instrument_search();
    if (!search) {
        // With no search installed the dialog still opens, saying that nothing was found, and
        // since this counts as answered no search is ended afterwards.
        link->deliver({});
    } else {
        std::weak_ptr<SearchLink> weak = link;
        try {
            // Detached: a search cut short by Cancel is ended below and returns at once.
            std::thread([search, weak] {
                auto found = search();
                // Checked on the main thread, where the dialog also closes, so the link cannot go
                // away between the check and the delivery.
                sb::system::post_to_main_thread([weak, found = std::move(found)]() mutable {
                    if (auto alive = weak.lock(); alive && alive->dialog)
                        alive->deliver(std::move(found));
                });
            }).detach();
        } catch (const std::system_error&) {
            // No thread to be had (a process limit): an empty list, not a terminated program.
            link->deliver({});
        }
    }

    const int answer = dialog.exec();
    // From here on a posted answer finds no dialog and is dropped, even while the link still
    // exists.
    link->dialog = nullptr;
    // A list closed before its answer leaves no search behind.
    if (!answered)
        end_instrument_searches();
    // The row is -1 when nothing is selected, for instance when the list is empty.
    const int row = list->currentRow();
    if (answer != QDialog::Accepted || row < 0 || row >= static_cast<int>(choices.size()))
        return std::nullopt;
    return choices[static_cast<std::size_t>(row)];
}

} // namespace sb::ui
