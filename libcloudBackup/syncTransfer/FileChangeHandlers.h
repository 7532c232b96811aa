#pragma once
// The engine's four sides a change listener reports to: the change map, a
// lost event, its watcher's failure and the exclusion rules. Every pointer
// is borrowed and must outlive the listener.
class ExcludeHandler;
class FileChangeMapHandler;
class FileChangeOverflowHandler;
class FileChangeThreadFailureHandler;

struct FileChangeHandlers {
    FileChangeMapHandler* mapHandler = nullptr;
    FileChangeOverflowHandler* overflowHandler = nullptr;
    FileChangeThreadFailureHandler* failureHandler = nullptr;
    ExcludeHandler* excludeHandler = nullptr;

    // One object that is all four, as the engine is.
    template <class Engine>
    static FileChangeHandlers allOf(Engine& engine) {
        return {&engine, &engine, &engine, &engine};
    }
};
