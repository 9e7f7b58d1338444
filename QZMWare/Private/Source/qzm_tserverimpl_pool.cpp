#include "qzm_tserverimpl.h"

// A running pool takes each new bound from its next decision (growth, idle leave, next wait).

void QZM_TServerImpl::SetMinThreads(std::uint32_t n) {
    mMinThreads = n;
    if (mWorkerPool) {
        mWorkerPool->SetMinThreads(n);
    }
}

void QZM_TServerImpl::SetMaxThreads(std::uint32_t n) {
    mMaxThreads = n;
    if (mWorkerPool) {
        mWorkerPool->SetMaxThreads(n);
    }
}

void QZM_TServerImpl::SetIdleThreadTimeout(std::chrono::minutes timeout) {
    mIdleThreadTimeout = timeout;
    if (mWorkerPool) {
        mWorkerPool->SetIdleTimeout(timeout);
    }
}
