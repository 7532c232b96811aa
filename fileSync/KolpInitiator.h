#pragma once
// Who opened a transfer sequence, and the two sides of a sequence's queue:
// the consumer's input side and the frame reader's output side.
enum KolpInitiator { DEVICE = 0, PORTAL = 1 };

enum eStreamType { INPUT_STREAM = 0, OUTPUT_STREAM = 1 };
