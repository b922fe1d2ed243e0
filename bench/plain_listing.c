/* The reference for a listing: one KEYS, then one HGETALL per key sent as one pipelined batch,
 * from a plain hiredis client. Prints the median wall time of ROUNDS runs in milliseconds.
 * Usage: plain_listing PORT PATTERN [ROUNDS] */
#include <hiredis/hiredis.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static double now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

static int cmp(const void* a, const void* b) {
    double x = *(const double*)a, y = *(const double*)b;
    return (x > y) - (x < y);
}

int main(int argc, char** argv) {
    if (argc < 3) {
        return 2;
    }
    int rounds = argc > 3 ? atoi(argv[3]) : 5;
    redisContext* c = redisConnect("127.0.0.1", atoi(argv[1]));
    if (c == NULL || c->err) {
        return 1;
    }
    double times[64];
    size_t n = 0;
    for (int r = 0; r < rounds && r < 64; ++r) {
        double start = now_ms();
        redisReply* keys = redisCommand(c, "KEYS %s", argv[2]);
        if (keys == NULL || keys->type != REDIS_REPLY_ARRAY) {
            return 1;
        }
        n = keys->elements;
        for (size_t i = 0; i < n; ++i) {
            redisAppendCommand(c, "HGETALL %b", keys->element[i]->str, keys->element[i]->len);
        }
        for (size_t i = 0; i < n; ++i) {
            void* reply = NULL;
            if (redisGetReply(c, &reply) != REDIS_OK) {
                return 1;
            }
            freeReplyObject(reply);
        }
        freeReplyObject(keys);
        times[r] = now_ms() - start;
    }
    qsort(times, (size_t)rounds, sizeof(double), cmp);
    printf("%.1f %zu\n", times[rounds / 2], n);
    redisFree(c);
    return 0;
}
