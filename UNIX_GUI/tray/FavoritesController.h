#pragma once
// The file manager's sidebar favourites. GUI thread only.
#include <QObject>
#include <QString>

class FavoritesController : public QObject {
public:
    // Replaces a favourite of that name (or "Zovra Cloud") by one at the top.
    virtual bool AddToFavorites(const QString& path, const QString& name) = 0;
    virtual bool UpdateFavorites(const QString& path, const QString& oldName, const QString& newName) = 0;
    // Removes the first favourite named "Zovra Cloud" or name.
    virtual bool RemoveFromFavorites(const QString& name) = 0;
};
