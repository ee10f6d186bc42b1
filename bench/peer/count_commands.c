// Counts the MTP commands a process sends, whichever MTP stack it runs: put
// in front of libusb with LD_PRELOAD, it sees every transfer submitted (the
// synchronous calls of libusb are built on the same submit), and on exit
// writes the count to the file KORVEL_BENCH_COMMANDS names. A program that
// times phases of its own reads the count so far through
// korvel_bench_commands (found with dlsym, so it runs without the preload).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <libusb-1.0/libusb.h>
#include <stdatomic.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>

static atomic_ulong commands;

// A command container is one bulk OUT transfer: its length field is the
// transfer's length and its type is 1. File data sent in an upload would
// need both by chance.
static int is_command(const struct libusb_transfer* t) {
    if (t->type != LIBUSB_TRANSFER_TYPE_BULK || (t->endpoint & LIBUSB_ENDPOINT_IN) ||
        t->length < 12 || t->length > 32)
        return 0;
    const unsigned char* b = t->buffer;
    uint32_t length = b[0] | b[1] << 8 | b[2] << 16 | (uint32_t)b[3] << 24;
    return length == (uint32_t)t->length && b[4] == 1 && b[5] == 0;
}

int libusb_submit_transfer(struct libusb_transfer* t) {
    static int (*next)(struct libusb_transfer*);
    if (!next) *(void**)&next = dlsym(RTLD_NEXT, "libusb_submit_transfer");
    if (is_command(t)) atomic_fetch_add(&commands, 1);
    return next(t);
}

unsigned long korvel_bench_commands(void) {
    return atomic_load(&commands);
}

__attribute__((destructor)) static void write_count(void) {
    const char* path = getenv("KORVEL_BENCH_COMMANDS");
    if (!path) return;
    FILE* out = fopen(path, "w");
    if (!out) return;
    fprintf(out, "%lu\n", (unsigned long)atomic_load(&commands));
    fclose(out);
}
