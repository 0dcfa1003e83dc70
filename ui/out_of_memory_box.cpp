#include "ui/out_of_memory_box.h"

#include <QApplication>
#include <QMessageBox>
#include <QThread>
#include <atomic>
#include <cstdlib>

#include "platform/processes/process_heap.h"

namespace {

// Room for the box itself: with the address space used up nothing else could draw it.
constexpr size_t k_reserve_bytes = 8u << 20;

std::atomic<void*> g_reserve{nullptr};
std::atomic<bool> g_asking{false};
OUT_OF_MEMORY_PROMPT g_unattended = nullptr;

void take_reserve() {
    if (!g_reserve.load()) g_reserve.store(std::malloc(k_reserve_bytes));
}

void give_back_reserve() { std::free(g_reserve.exchange(nullptr)); }

OUT_OF_MEMORY_ANSWER ask_person() {
    QApplication* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    // Only the interface thread may show a box; and a box that itself runs out of memory
    // cannot be asked again.
    if (!app || QThread::currentThread() != app->thread() || g_asking.exchange(true))
        return g_unattended ? g_unattended() : OOM_CANCEL;
    give_back_reserve();
    QMessageBox box(QMessageBox::Critical, k_out_of_memory_caption, k_out_of_memory_text,
                    QMessageBox::Retry | QMessageBox::Cancel);
    box.setObjectName("OutOfMemory");
    box.setDefaultButton(QMessageBox::Retry);
    box.setWindowFlag(Qt::WindowStaysOnTopHint);
    const int answer = box.exec();
    take_reserve();
    g_asking.store(false);
    return answer == QMessageBox::Retry ? OOM_RETRY : OOM_CANCEL;
}

}  // namespace

void install_out_of_memory_box() {
    take_reserve();
    const OUT_OF_MEMORY_PROMPT previous = set_out_of_memory_prompt(ask_person);
    if (previous != ask_person) g_unattended = previous;
}

void remove_out_of_memory_box() {
    set_out_of_memory_prompt(g_unattended);
    g_unattended = nullptr;
    give_back_reserve();
}
