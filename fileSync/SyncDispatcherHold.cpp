/*
 * Takes a hold's dispatcher reference and gives it back at most once.
 */
#include "fileSync/SyncDispatcherHold.h"

#include "fileSync/SyncDispatcher.h"

SyncDispatcherHold::SyncDispatcherHold(SyncDispatcher* dispatcher) : mDispatcher(dispatcher) {
    mDispatcher->increaseRefCounter();
}

void SyncDispatcherHold::release() {
    // Cleared before the decrease, so a repeated release does nothing.
    if (mDispatcher) std::exchange(mDispatcher, nullptr)->decreaseRefCounter();
}
