/*
 * jpeg_loop: decodes JPEGs in turn with tjDecompress2 at a scaling factor, as korvex asks
 * TurboJPEG to (exactly the scaled size, RGB, the same flags), and prints the calling thread's CPU
 * per decode. Run under perf by bench/jpeg-profile, linked against a libjpeg-turbo with symbols.
 *
 *   jpeg_loop DECODES NUM DENOM FILE...
 */
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <turbojpeg.h>

#define MAX_FILES 16

/* Counts only time this thread spends on a CPU, so preemption and waiting on other work do not
   inflate the figure. */
static double thread_cpu_ms(void) {
    struct timespec t;

    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return (double)t.tv_sec * 1e3 + (double)t.tv_nsec / 1e6;
}

int main(int argc, char** argv) {
    unsigned char* jpeg[MAX_FILES];
    unsigned long size[MAX_FILES];
    int files = argc - 4, width = 0, height = 0, subsampling = 0, colorspace = 0;

    /* The bound on files keeps the loading loop inside the two fixed arrays; with fewer than five
       arguments the count is zero or negative and is not used. */
    if (argc < 5 || files > MAX_FILES) {
        fprintf(stderr, "usage: %s DECODES NUM DENOM FILE... (at most %d files)\n", argv[0],
                MAX_FILES);
        return 2;
    }
    long decodes = atol(argv[1]);
    int num = atoi(argv[2]), denom = atoi(argv[3]);
    if (decodes <= 0 || num <= 0 || denom <= 0) {
        fprintf(stderr, "DECODES, NUM and DENOM must be positive\n");
        return 2;
    }
    tjhandle h = tjInitDecompress();
    if (h == NULL) return 1;
    for (int i = 0; i < files; i++) {
        FILE* f = fopen(argv[4 + i], "rb");
        long n;

        if (f == NULL || fseek(f, 0, SEEK_END) != 0 || (n = ftell(f)) <= 0 ||
            fseek(f, 0, SEEK_SET) != 0) {
            perror(argv[4 + i]);
            return 1;
        }
        jpeg[i] = malloc((size_t)n);
        size[i] = (unsigned long)n;
        if (jpeg[i] == NULL || fread(jpeg[i], 1, (size_t)n, f) != (size_t)n) {
            perror(argv[4 + i]);
            return 1;
        }
        fclose(f);
        int w, hgt;
        /* One scaled size and one output buffer serve every file, so each must match the first in
           width and height; subsampling may differ. */
        if (tjDecompressHeader3(h, jpeg[i], size[i], &w, &hgt, &subsampling, &colorspace) != 0 ||
            (i > 0 && (w != width || hgt != height))) {
            fprintf(stderr, "%s: not a JPEG of the first one's size\n", argv[4 + i]);
            return 1;
        }
        width = w;
        height = hgt;
    }
    /* Rounds up: a width of 1081 at 1/2 gives (1081 + 1) / 2 = 541. TurboJPEG picks the largest
       scale that fits the size asked for, so rounding down to 540 would select a smaller one. */
    int sw = (int)(((long)width * num + denom - 1) / denom);
    int sh = (int)(((long)height * num + denom - 1) / denom);
    unsigned char* out = malloc((size_t)sw * (size_t)sh * 3);
    if (out == NULL) return 1;
    /* Starts after loading and header parsing, so neither is in the result; the first decode's
       page faults on the output are. */
    double t0 = thread_cpu_ms();
    for (long r = 0; r < decodes; r++) {
        /* With three files, decodes 0 to 4 take files 0, 1, 2, 0, 1, so a count that is no
           multiple of the files favours the earlier ones. */
        int k = (int)(r % files);
        /* A mere decoder warning also ends the run, so no average is printed over damaged images. */
        if (tjDecompress2(h, jpeg[k], size[k], out, sw, sw * 3, sh, TJPF_RGB,
                          TJFLAG_STOPONWARNING | TJFLAG_LIMITSCANS) != 0) {
            fprintf(stderr, "%s: %s\n", argv[4 + k], tjGetErrorStr2(h));
            return 1;
        }
    }
    /* A mean in milliseconds, not a median. */
    printf("%.4f\n", (thread_cpu_ms() - t0) / (double)decodes);
    free(out);
    for (int i = 0; i < files; i++) free(jpeg[i]);
    tjDestroy(h);
    return 0;
}
