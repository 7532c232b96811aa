/* The control file that both modes of faultfs read (see faultfs.c for the
 * preload mode, fuse.c for the FUSE mode). Each line is
 * "<errno>[letters] <path prefix>": a call of one of the kinds the letters
 * name, on a path that begins with the prefix, fails with that errno. The
 * letters are s (stat and its kin), o (opening or creating a file),
 * d (opening and reading a directory), r (reading a file's data), w
 * (writing a file's data), x (setting an extended attribute), y
 * (syncing a folder: fsync on a folder's descriptor), t (setting a
 * folder's times through its descriptor), u (setting an item's times by
 * name), m (changing an item's mode by name) and c (changing an item's
 * owner by name, or a folder's through its descriptor) and n (making a
 * file without a name, O_TMPFILE, in a folder: the path is the folder's);
 * a line without letters fails every kind. The preload
 * mode knows s, o, d, x, y, t, u, m, c and n, the FUSE mode all but y, t,
 * u, m, c and n. */
#ifndef ZOVRA_FAULTFS_CONTROL_H
#define ZOVRA_FAULTFS_CONTROL_H

/* The errno listed in the file named by ZOVRA_FAULTFS_CONTROL for a call
 * of that kind on path, or 0; a hit is appended as "<errno> <path>" to the
 * file named by ZOVRA_FAULTFS_HITS. Reads the file afresh on each call with
 * raw system calls, so that it never comes back into the preload layer. */
int faultfs_fault_for(const char* path, char kind);

#endif
