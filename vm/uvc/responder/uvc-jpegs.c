/*
 * uvc-jpegs: encodes the gadget camera's MJPEG frames once, on the host, so that the responder in the
 * guest only copies bytes (encoding 1080p under emulation would cost about a second a picture).
 *
 *   uvc-jpegs OUTDIR WIDTHxHEIGHT...
 *
 * For each size it writes OUTDIR/WxH/ with the JPEG files and a `schedule`, the cycle of frames the
 * responder sends (frame n of a stream is line n mod the number of lines):
 *
 *   # file keep kind
 *   q95.jpg 0 whole
 *   q50-nodht.jpg 0 nodht
 *   q85.jpg 31337 truncated
 *
 * `keep` is 0 for a whole frame, else the number of bytes of the frame that are sent (the frame is
 * cut there, as a USB hiccup cuts one). A frame is the file with a comment segment inserted right
 * after its start-of-image marker: FF D8, FF FE, a 2-byte big-endian length (2 + 23), then the 23
 * ASCII bytes "korvex frame NNNNNNNNNN" (the counter, zero-padded), then the file from byte 2 on.
 * So every frame stays a JPEG, and the counter survives a cut.
 *
 * The picture, in RGB: eight vertical bars, bar = x * 8 / width, white, yellow, cyan, green,
 * magenta, red, blue, black (255 or 0 per channel) in rows y < height - height / 4; below them a grey
 * ramp, value = x * 255 / (width - 1) on all three channels. 4:2:2 sampling (what UVC cameras send),
 * baseline, the standard Huffman tables (never optimised: a file without its DHT segments then means
 * the standard tables, as MJPEG's convention has it). The `nodht` files are the same encoding with
 * every DHT segment removed.
 *
 * Build: make -C vm/uvc/responder (links libjpeg).
 */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <jpeglib.h>

static const uint8_t bar_rgb[8][3] = {
    {255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
    {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0},
};

static const int qualities[] = {95, 50, 85, 70};
#define SCHEDULE_LEN 16

static void draw(uint8_t* rgb, unsigned w, unsigned h) {
    unsigned ramp_from = h - h / 4;

    for (unsigned y = 0; y < h; y++)
        for (unsigned x = 0; x < w; x++) {
            uint8_t* p = rgb + ((size_t)y * w + x) * 3;

            if (y < ramp_from) {
                memcpy(p, bar_rgb[(size_t)x * 8 / w], 3);
            } else {
                uint8_t v = (uint8_t)((size_t)x * 255 / (w - 1));
                p[0] = p[1] = p[2] = v;
            }
        }
}

static int encode(const uint8_t* rgb, unsigned w, unsigned h, int quality, unsigned char** out,
                  unsigned long* size) {
    struct jpeg_compress_struct c;
    struct jpeg_error_mgr err;

    c.err = jpeg_std_error(&err);
    jpeg_create_compress(&c);
    *out = NULL;
    *size = 0;
    jpeg_mem_dest(&c, out, size);
    c.image_width = w;
    c.image_height = h;
    c.input_components = 3;
    c.in_color_space = JCS_RGB;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, quality, TRUE);
    c.optimize_coding = FALSE;
    /* 4:2:2: luma 2x1, chroma 1x1 */
    c.comp_info[0].h_samp_factor = 2;
    c.comp_info[0].v_samp_factor = 1;
    c.comp_info[1].h_samp_factor = c.comp_info[2].h_samp_factor = 1;
    c.comp_info[1].v_samp_factor = c.comp_info[2].v_samp_factor = 1;
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = (JSAMPROW)(rgb + (size_t)c.next_scanline * w * 3);
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    return *size > 4 ? 0 : -1;
}

/* Copies the JPEG without its DHT segments; returns the new length, 0 if the markers do not parse. */
static size_t strip_dht(const uint8_t* in, size_t n, uint8_t* out) {
    size_t i = 2, o = 2;

    if (n < 4 || in[0] != 0xff || in[1] != 0xd8) return 0;
    memcpy(out, in, 2);
    while (i + 4 <= n) {
        uint8_t marker = in[i + 1];
        size_t len = (size_t)in[i + 2] << 8 | in[i + 3];

        if (in[i] != 0xff || len < 2 || i + 2 + len > n) return 0;
        if (marker == 0xda) /* start of scan: the rest is entropy-coded data */
            break;
        if (marker != 0xc4) {
            memcpy(out + o, in + i, 2 + len);
            o += 2 + len;
        }
        i += 2 + len;
    }
    if (i + 4 > n) return 0;
    memcpy(out + o, in + i, n - i);
    return o + (n - i);
}

static int write_file(const char* path, const void* data, size_t n) {
    FILE* f = fopen(path, "wb");

    if (!f || fwrite(data, 1, n, f) != n || fclose(f) != 0) {
        fprintf(stderr, "uvc-jpegs: cannot write %s: %s\n", path, strerror(errno));
        return -1;
    }
    return 0;
}

/* The length of the frame the responder makes from a file of n bytes (the comment adds 27). */
#define COMMENT_BYTES 27

static int make_size(const char* outdir, unsigned w, unsigned h) {
    char dir[4096], path[4200];
    size_t lengths[2][sizeof(qualities) / sizeof(qualities[0])];
    uint8_t* rgb;
    FILE* sched;
    int ret = -1;

    snprintf(dir, sizeof(dir), "%s/%ux%u", outdir, w, h);
    if (mkdir(dir, 0755) && errno != EEXIST) {
        fprintf(stderr, "uvc-jpegs: mkdir %s: %s\n", dir, strerror(errno));
        return -1;
    }
    rgb = malloc((size_t)w * h * 3);
    if (!rgb) return -1;
    draw(rgb, w, h);
    for (size_t q = 0; q < sizeof(qualities) / sizeof(qualities[0]); q++) {
        unsigned char* jpg;
        unsigned long n;
        uint8_t* bare;
        size_t m;

        if (encode(rgb, w, h, qualities[q], &jpg, &n)) {
            fprintf(stderr, "uvc-jpegs: encoding %ux%u at quality %d failed\n", w, h, qualities[q]);
            free(jpg);
            goto out;
        }
        bare = malloc(n);
        m = bare ? strip_dht(jpg, n, bare) : 0;
        if (m == 0 || m == n) {
            fprintf(stderr, "uvc-jpegs: no DHT segment to strip at %ux%u q%d\n", w, h,
                    qualities[q]);
            free(bare);
            free(jpg);
            goto out;
        }
        snprintf(path, sizeof(path), "%s/q%d.jpg", dir, qualities[q]);
        if (write_file(path, jpg, n)) {
            free(bare);
            free(jpg);
            goto out;
        }
        snprintf(path, sizeof(path), "%s/q%d-nodht.jpg", dir, qualities[q]);
        if (write_file(path, bare, m)) {
            free(bare);
            free(jpg);
            goto out;
        }
        lengths[0][q] = n;
        lengths[1][q] = m;
        free(bare);
        free(jpg);
    }

    snprintf(path, sizeof(path), "%s/schedule", dir);
    sched = fopen(path, "w");
    if (!sched) goto out;
    fprintf(sched, "# frame n of a stream sends line n mod %d: file, bytes kept (0: all), kind\n",
            SCHEDULE_LEN);
    for (int i = 0; i < SCHEDULE_LEN; i++) {
        size_t q = i % 4;
        int nodht = i % 4 == 2;
        int cut = i % 8 == 5;
        size_t frame = lengths[nodht][q] + COMMENT_BYTES;

        /* A cut inside the entropy-coded data, well past the headers. */
        fprintf(sched, "q%d%s.jpg %zu %s\n", qualities[q], nodht ? "-nodht" : "",
                cut ? frame * 3 / 5 : 0,
                cut     ? "truncated"
                : nodht ? "nodht"
                        : "whole");
    }
    if (fclose(sched) != 0) goto out;
    ret = 0;
out:
    free(rgb);
    return ret;
}

int main(int argc, char** argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: uvc-jpegs OUTDIR WIDTHxHEIGHT...\n");
        return 2;
    }
    if (mkdir(argv[1], 0755) && errno != EEXIST) {
        fprintf(stderr, "uvc-jpegs: mkdir %s: %s\n", argv[1], strerror(errno));
        return 1;
    }
    for (int i = 2; i < argc; i++) {
        unsigned w, h;
        char tail;

        if (sscanf(argv[i], "%ux%u%c", &w, &h, &tail) != 2 || w < 16 || h < 16 || w > 4096 ||
            h > 4096) {
            fprintf(stderr, "uvc-jpegs: bad size %s\n", argv[i]);
            return 2;
        }
        if (make_size(argv[1], w, h)) return 1;
    }
    return 0;
}
