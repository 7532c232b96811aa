#pragma once
// How a restore treats local files that exist already (values 0 to 3),
// passed through to the module's restore.
using E_OverwriteMode = int;
