#pragma once
// Sidebar favourites as the GTK bookmarks file holds them
// ($XDG_CONFIG_HOME/gtk-3.0/bookmarks, shown by Nautilus and the GTK file
// dialogs): one "<file URI> <name>" line each. Other lines are kept as they
// are; the file is replaced through a temporary file and a rename, and is
// left alone when it cannot be read. The favourite points at the folder
// itself; a share is kept under its address ("smb://server").
#include "UNIX_GUI/tray/FavoritesController.h"

#include <QStringList>

class FavoritesControllerLinux : public FavoritesController {
public:
    bool AddToFavorites(const QString& path, const QString& name) override;
    bool UpdateFavorites(const QString& path, const QString& oldName, const QString& newName) override;
    bool RemoveFromFavorites(const QString& name) override;

    static QString bookmarksPath();

private:
    static bool readLines(QStringList& lines);
    static bool writeLines(const QStringList& lines);
};
