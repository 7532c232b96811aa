#pragma once
// Synthetic content for load tests ("enableMockFiles"); above 0 is on.
enum MockFilesMode { MockFilesOff = 0, MockFilesOn = 1, MockFilesSparse = 2 };
