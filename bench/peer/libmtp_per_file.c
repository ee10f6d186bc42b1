// The per-file phases of bench_peer on libmtp's API, in one session: what a
// program written straight on libmtp pays per file, beside Korvel's backend
// doing the same. The device is opened uncached (no walk of the whole
// device at the opening), and every folder is listed once before its phase,
// as a file manager has it listed when it shows it.
//
// Usage: libmtp_per_file FIRST SECOND DOWN TAG FILES MANY
//   FIRST, SECOND: local folders of FILES files file_NNN.bin each (the
//   replacement sends SECOND's); DOWN: the local folder downloads go to;
//   TAG: names this run's new folder, /per-file/new-TAG, and its MANY
//   uploads into /many, new-TAG-NN.jpg.
// Prints one line a phase: "phase NAME FILES MS COMMANDS", the commands
// counted by count_commands.c when it is preloaded (0 otherwise).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <libmtp.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>

enum { kMaxFiles = 1000, kPathMax = 4096, kDetectTries = 10 };
static const struct timespec kDetectPause = {0, 300 * 1000 * 1000};

static unsigned long (*preloaded_count)(void);

static unsigned long commands(void) {
    return preloaded_count ? preloaded_count() : 0;
}

static double now_ms(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

struct phase {
    const char* name;
    int files;
    double start_ms;
    unsigned long start_commands;
};

static struct phase begin(const char* name, int files) {
    struct phase p = {name, files, now_ms(), commands()};
    return p;
}

static void end(const struct phase* p) {
    printf("phase %s %d %.3f %lu\n", p->name, p->files, now_ms() - p->start_ms,
           commands() - p->start_commands);
}

static int fail(LIBMTP_mtpdevice_t* device, const char* what, const char* name) {
    fprintf(stderr, "libmtp_per_file: %s %s failed\n", what, name);
    if (device) LIBMTP_Dump_Errorstack(device);
    return 1;
}

// The id of `name` among the children of `parent`, 0 when it is not there.
static uint32_t child_id(LIBMTP_mtpdevice_t* device, uint32_t storage, uint32_t parent,
                         const char* name) {
    uint32_t id = 0;
    LIBMTP_file_t* list = LIBMTP_Get_Files_And_Folders(device, storage, parent);
    while (list) {
        LIBMTP_file_t* next = list->next;
        if (!id && strcmp(list->filename, name) == 0) id = list->item_id;
        LIBMTP_destroy_file_t(list);
        list = next;
    }
    return id;
}

static int send_file(LIBMTP_mtpdevice_t* device, const char* path, const char* name,
                     uint32_t storage, uint32_t parent, uint32_t* id) {
    struct stat st;
    if (stat(path, &st) != 0) return -1;
    LIBMTP_file_t* file = LIBMTP_new_file_t();
    file->filename = strdup(name);
    file->filesize = (uint64_t)st.st_size;
    file->filetype = LIBMTP_FILETYPE_UNKNOWN;
    file->parent_id = parent;
    file->storage_id = storage;
    int rc = LIBMTP_Send_File_From_File(device, path, file, NULL, NULL);
    *id = file->item_id;
    LIBMTP_destroy_file_t(file);
    return rc;
}

int main(int argc, char** argv) {
    if (argc != 7) {
        fprintf(stderr, "usage: libmtp_per_file FIRST SECOND DOWN TAG FILES MANY\n");
        return 2;
    }
    const char *first = argv[1], *second = argv[2], *down = argv[3], *tag = argv[4];
    const int files = atoi(argv[5]), many = atoi(argv[6]);
    if (files < 1 || files > kMaxFiles || many < 0 || many > 99) return 2;
    *(void**)&preloaded_count = dlsym(RTLD_DEFAULT, "korvel_bench_commands");

    LIBMTP_Init();
    LIBMTP_raw_device_t* raw = NULL;
    int found = 0;
    // Right after the other side's session the responder may still be
    // setting up for the next one, and the device is not listed meanwhile.
    for (int tries = 0; tries < kDetectTries; ++tries) {
        if (LIBMTP_Detect_Raw_Devices(&raw, &found) == LIBMTP_ERROR_NONE && found >= 1) break;
        found = 0;
        nanosleep(&kDetectPause, NULL);
    }
    if (found < 1) return fail(NULL, "detect", "devices");
    LIBMTP_mtpdevice_t* device = LIBMTP_Open_Raw_Device_Uncached(&raw[0]);
    free(raw);
    if (!device) return fail(NULL, "open", "device");
    if (LIBMTP_Get_Storage(device, LIBMTP_STORAGE_SORTBY_NOTSORTED) != 0 || !device->storage)
        return fail(device, "read", "storages");
    const uint32_t storage = device->storage->id;

    // The folders, found and listed before the phases.
    const uint32_t per_file = child_id(device, storage, LIBMTP_FILES_AND_FOLDERS_ROOT, "per-file");
    const uint32_t many_folder = child_id(device, storage, LIBMTP_FILES_AND_FOLDERS_ROOT, "many");
    if (!per_file || !many_folder) return fail(device, "find", "/per-file and /many");
    char folder_name[256];
    snprintf(folder_name, sizeof folder_name, "new-%s", tag);
    const uint32_t folder = LIBMTP_Create_Folder(device, folder_name, per_file, storage);
    if (!folder) return fail(device, "create folder", folder_name);
    (void)child_id(device, storage, folder, "");

    static uint32_t ids[kMaxFiles];
    char path[kPathMax], name[64];
    struct phase p = begin("upload", files);
    for (int i = 0; i < files; ++i) {
        snprintf(name, sizeof name, "file_%03d.bin", i);
        snprintf(path, sizeof path, "%s/%s", first, name);
        if (send_file(device, path, name, storage, folder, &ids[i]) != 0)
            return fail(device, "send", path);
    }
    end(&p);

    // libmtp has no replacement of its own: the old object goes, then the
    // new one is sent (a cut between the two loses the file). All old
    // objects go before the first new one: umtprd now and then fails a send
    // of a name it deleted just before (its watch on the served folder
    // catches up with the deletion after the new object came in; 20 ms
    // between the two were always enough). The commands and the time per
    // file are the same either way.
    p = begin("replace", files);
    for (int i = 0; i < files; ++i) {
        if (LIBMTP_Delete_Object(device, ids[i]) != 0) return fail(device, "delete", "a file");
    }
    for (int i = 0; i < files; ++i) {
        snprintf(name, sizeof name, "file_%03d.bin", i);
        snprintf(path, sizeof path, "%s/%s", second, name);
        if (send_file(device, path, name, storage, folder, &ids[i]) != 0)
            return fail(device, "send", path);
    }
    end(&p);

    p = begin("download", files);
    for (int i = 0; i < files; ++i) {
        snprintf(path, sizeof path, "%s/file_%03d.bin", down, i);
        if (LIBMTP_Get_File_To_File(device, ids[i], path, NULL, NULL) != 0)
            return fail(device, "get", path);
    }
    end(&p);

    p = begin("delete", files);
    for (int i = 0; i < files; ++i) {
        if (LIBMTP_Delete_Object(device, ids[i]) != 0) return fail(device, "delete", "a file");
    }
    end(&p);

    (void)child_id(device, storage, many_folder, "");
    p = begin("many", many);
    for (int i = 0; i < many; ++i) {
        snprintf(path, sizeof path, "%s/file_%03d.bin", first, i);
        snprintf(name, sizeof name, "new-%s-%02d.jpg", tag, i);
        uint32_t id = 0;
        if (send_file(device, path, name, storage, many_folder, &id) != 0)
            return fail(device, "send", path);
    }
    end(&p);

    LIBMTP_Release_Device(device);
    return 0;
}
