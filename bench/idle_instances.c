// Many idle instances of the LV2 plug-in in one process, as a host with a large session
// holds them: the resident memory each extra instance costs and the time an idle run()
// takes. Loads the bundle's binary through its C entry point, as a host does.
//
//   idle_instances path/to/Tavik.so [instances] [seconds]
//
// Prints the resident memory (VmRSS) before and after the instances are created and
// activated and after they have run idle for `seconds` of audio (48 kHz, blocks of 256),
// and the mean time of one idle run() per instance.

#include <dlfcn.h>
#include <lv2/atom/atom.h>
#include <lv2/buf-size/buf-size.h>
#include <lv2/core/lv2.h>
#include <lv2/options/options.h>
#include <lv2/urid/urid.h>

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

enum { numControls = 38, midiPort = 38, leftPort = 39, rightPort = 40, peakPort = 41, programPort = 42, block = 256 };

static char uriTable[64][128];
static int uriCount = 0;

static LV2_URID mapUri (LV2_URID_Map_Handle handle, const char* uri)
{
    (void) handle;
    for (int i = 0; i < uriCount; ++i)
        if (strcmp (uriTable[i], uri) == 0)
            return (LV2_URID) (i + 1);
    if (uriCount == 64)
        return 0;
    snprintf (uriTable[uriCount], sizeof uriTable[0], "%s", uri);
    return (LV2_URID) ++uriCount;
}

static long residentKiB (void)
{
    FILE* f = fopen ("/proc/self/status", "r");
    char line[256];
    long kib = -1;
    while (f != NULL && fgets (line, sizeof line, f) != NULL)
        if (strncmp (line, "VmRSS:", 6) == 0)
            kib = strtol (line + 6, NULL, 10);
    if (f != NULL)
        fclose (f);
    return kib;
}

static double now (void)
{
    struct timespec t;
    clock_gettime (CLOCK_MONOTONIC, &t);
    return (double) t.tv_sec + 1e-9 * (double) t.tv_nsec;
}

typedef struct
{
    LV2_Handle handle;
    float controls[numControls];
    float left[block], right[block], peak, program;
    LV2_Atom_Sequence midi;
} Instance;

int main (int argc, char** argv)
{
    if (argc < 2)
    {
        fprintf (stderr, "usage: %s Tavik.so [instances] [seconds]\n", argv[0]);
        return 2;
    }
    const int count = argc > 2 ? atoi (argv[2]) : 32;
    const double seconds = argc > 3 ? atof (argv[3]) : 10.0;
    const double rate = 48000.0;

    void* lib = dlopen (argv[1], RTLD_NOW | RTLD_LOCAL);
    if (lib == NULL)
    {
        fprintf (stderr, "%s\n", dlerror());
        return 1;
    }
    typedef const LV2_Descriptor* (*DescriptorFn) (uint32_t);
    const DescriptorFn descriptorOf = (DescriptorFn) dlsym (lib, "lv2_descriptor");
    const LV2_Descriptor* d = descriptorOf != NULL ? descriptorOf (0) : NULL;
    if (d == NULL)
        return 1;

    LV2_URID_Map map = { NULL, mapUri };
    const int32_t maxBlock = block;
    const LV2_Options_Option options[] = {
        { LV2_OPTIONS_INSTANCE, 0, mapUri (NULL, LV2_BUF_SIZE__maxBlockLength), sizeof maxBlock, mapUri (NULL, LV2_ATOM__Int), &maxBlock },
        { LV2_OPTIONS_INSTANCE, 0, 0, 0, 0, NULL }
    };
    const LV2_Feature mapFeature = { LV2_URID__map, &map };
    const LV2_Feature optionsFeature = { LV2_OPTIONS__options, (void*) options };
    const LV2_Feature* features[] = { &mapFeature, &optionsFeature, NULL };

    // Every instance's host-side buffers exist (and are written) before the first is made,
    // so the difference below is the plug-in's own.
    Instance* instances = calloc ((size_t) count, sizeof (Instance));
    memset (instances, 0, (size_t) count * sizeof (Instance));
    const LV2_URID sequence = mapUri (NULL, LV2_ATOM__Sequence);

    // One throwaway instance first: the library's own first-use memory (the preset bank,
    // the parameter table) is not counted against the instances.
    LV2_Handle first = d->instantiate (d, rate, "", features);
    d->cleanup (first);

    const long before = residentKiB();
    for (int i = 0; i < count; ++i)
    {
        Instance* in = &instances[i];
        in->handle = d->instantiate (d, rate, "", features);
        if (in->handle == NULL)
            return 1;
        for (uint32_t p = 0; p < numControls; ++p)
            d->connect_port (in->handle, p, NULL); // defaults: chorus I, echo and reverb off
        d->connect_port (in->handle, midiPort, &in->midi);
        d->connect_port (in->handle, leftPort, in->left);
        d->connect_port (in->handle, rightPort, in->right);
        d->connect_port (in->handle, peakPort, &in->peak);
        d->connect_port (in->handle, programPort, &in->program);
        in->midi.atom.type = sequence;
        in->midi.atom.size = sizeof (LV2_Atom_Sequence_Body);
        if (d->activate != NULL)
            d->activate (in->handle);
    }
    const long created = residentKiB();

    const long blocks = (long) (seconds * rate / block);
    const double start = now();
    for (long b = 0; b < blocks; ++b)
        for (int i = 0; i < count; ++i)
            d->run (instances[i].handle, block);
    const double elapsed = now() - start;
    const long ran = residentKiB();

    printf ("instances %d, rate %.0f, block %d, %.1f s of audio each\n", count, rate, block, seconds);
    printf ("resident before %ld kB, created %ld kB, after running %ld kB\n", before, created, ran);
    printf ("per instance: %.1f kB created, %.1f kB after running\n", (double) (created - before) / count,
        (double) (ran - before) / count);
    printf ("idle run(): %.3f us per block per instance (realtime factor of all %d together: %.0f)\n",
        1e6 * elapsed / ((double) blocks * count), count, seconds / elapsed);

    for (int i = 0; i < count; ++i)
        d->cleanup (instances[i].handle);
    free (instances);
    dlclose (lib);
    return 0;
}
