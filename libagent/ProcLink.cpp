/*
 * Lets a path in the proc engine outlive the handler behind it. The engine owns a small forwarder,
 * and the forwarder and the link share one atomic pointer to the real handler. Cutting the link
 * clears that pointer, after which reads get the null data set.
 */
#include "libagent/ProcLink.h"

#include "common/Dlog.h"
#include "db/DBInterface.h"
#include "db/ProcDBEngine.h"
#include "db/ProcHandler.h"

namespace {
class ForwardingSupplier : public ProcHandler {
public:
    explicit ForwardingSupplier(std::shared_ptr<std::atomic<ProcHandler*>> target)
        : mTarget(std::move(target)) {}
    DataSet supply(const std::string& path) override {
        ProcHandler* handler = mTarget->load();
        return handler ? handler->supply(path) : DataSet::NullDataSet;
    }

private:
    std::shared_ptr<std::atomic<ProcHandler*>> mTarget;
};
}  // namespace

ProcLink::~ProcLink() { cut(); }

void ProcLink::cut() {
    if (mTarget) mTarget->store(nullptr);
    mTarget.reset();
}

bool ProcLink::publish(DBInterface* db, const std::string& path, ProcHandler* handler) {
    cut();
    auto* engine = dynamic_cast<ProcDBEngine*>(db->getEngineByName("proc"));
    if (!engine) {
        DlogFunc(DLOG_ERROR, "%s: the engine \"proc\" is not a proc engine, %s not published\n",
                 "publish", path.c_str());
        return false;
    }
    auto target = std::make_shared<std::atomic<ProcHandler*>>(handler);
    auto supplier = std::make_unique<ForwardingSupplier>(target);
    // Ownership passes only on success: a refused supplier is still held by the unique_ptr and
    // freed here, and mTarget stays empty.
    if (!engine->registerHandler(path, supplier.get())) return false;
    supplier.release();
    mTarget = std::move(target);
    return true;
}
