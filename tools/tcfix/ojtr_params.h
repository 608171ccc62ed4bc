// The run's parameter block, filled from the command line and handed to every
// command handler, and the dump filter.
#pragma once

#include <cstdint>
#include <cstdio>

#include "ojtr_cmd.h"

struct ojtr_filter_t {
    int32_t use;      // -1: any; else only records whose use value equals it
    int32_t owner;    // -1: any; else only used records of this parent
    int32_t error;    // 0: records only; 1: error objects only; else both
    const char *id;   // nullptr: any; else only records with this identity text
};

struct ojtr_params_t {
    const char *dev_path;
    int32_t fd;
    ojtr_cmd_t cmd;
    void *sb;              // 4096-byte aligned copy of the super block, or nullptr with -v
    int32_t spec_ver;
    int32_t meta_no;       // negative: all records
    const char *repair_conf;
    const char *out_path;
    FILE *out_fp;
    ojtr_filter_t filter;
    int32_t force;
    int32_t commit;
};

void ojtr_params_init(ojtr_params_t *params);
void ojtr_params_fini(ojtr_params_t *params);

// 0 ready, 1 usage printed, negative on failure (reported, block released).
int32_t ojtr_prepare_param(int argc, char **argv, ojtr_params_t *params);

// Splits text in place; id points into it.
void ojtr_filter_parse(ojtr_filter_t *filter, char *text);

void ojtr_usage(int argc, char **argv);

// A number as the options take it: strtoull rules (decimal, 0x hex, leading-0
// octal, blanks and sign, stop at the first stranger, saturate), low 32 bits.
int32_t ojtr_read_number(const char *text);

// Flushes standard output, and the dump output file (closing it) when there is
// one. 0, or -5 when any byte of either could not be written (reported).
int32_t ojtr_output_finish(ojtr_params_t *params);
