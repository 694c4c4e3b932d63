// The promotions lister's per-record display: selection by type, the
// labelled block and the question that follows it.
#pragma once

#include "tilllink.h"

// The four type switches of the command line.  All off at start; once set,
// a flag stays set.
struct SwitchSet {
    bool reductions;
    bool offers;
    bool promotions;
    bool all;
};

// Program-wide: the switches the command line chose and the one record
// buffer exchanged with promstart and promreadnext.
extern SwitchSet switches;
extern unsigned char promo_buffer[PROMO_RECORD_SIZE];

// Handles the record now in promo_buffer under `switches`: a record of an
// unselected type is passed over in silence; a selected one gets its block
// and the question.  Returns on 'y' or 'Y'; any other answer, or a console
// with no key to read, ends the process with exit code 0.
void show_promotion();

// The printing half of show_promotion, for any 128-byte record: prints the
// block the record's type calls for, marks the record as displayed when a
// block was printed, and returns whether the record was selected (so the
// question is due).  Reads nothing beyond the record's 128 bytes.
bool print_promotion(unsigned char *record, const SwitchSet &set);
