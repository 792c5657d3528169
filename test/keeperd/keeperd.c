/* A keeperd of the tests' own, on the real bus: it registers object
 * "keeperd" with method "notify" and appends every message it is given to
 * FILE as one JSON line, {"time": T, "pid": P, "status": S, "msg": MESSAGE}
 * (S: the ubus status it answers with), written with one write() once the
 * message is whole, so a reader never sees half a line.
 *
 *   keeperd -f FILE [-r READY] [-d MS] [-s STATUS] [-u MS] [-n]
 *
 *   -r READY   created once the object is registered (or, with -n, once
 *              connected)
 *   -d MS      answers each call MS milliseconds late (calls overlap)
 *   -s STATUS  answers with that ubus status instead of 0; the message is
 *              still written, as keeperd got it
 *   -u MS      -d and -s hold for the calls of the first MS milliseconds
 *              after the start only; later ones are answered at once, with 0
 *   -n         connects but registers no object: a keeperd that is not there
 *              yet for the bus
 *
 * It reconnects by itself when ubusd goes away and comes back, as a real
 * service on the bus does. SIGTERM ends it. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <libubox/blobmsg_json.h>
#include <libubox/uloop.h>
#include <libubus.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static const char *record_path;
static const char *ready_path;
static int delay_ms;
static int answer_status;
static int until_ms = -1;
static struct timespec started;
static int no_object;
static struct ubus_auto_conn conn;

struct late_answer {
	struct ubus_request_data req;
	struct uloop_timeout timer;
};

/* Whether the -d and -s of the command line still hold. */
static int misbehaving(void)
{
	struct timespec now;

	if (until_ms < 0)
		return 1;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return (now.tv_sec - started.tv_sec) * 1000 + (now.tv_nsec - started.tv_nsec) / 1000000 < until_ms;
}

static void record(struct blob_attr *msg, int status)
{
	struct timespec now;
	char *json = blobmsg_format_json(msg, true);
	char *line = NULL;
	int len;
	int fd;

	clock_gettime(CLOCK_REALTIME, &now);
	len = asprintf(&line, "{\"time\": %lld.%06ld, \"pid\": %d, \"status\": %d, \"msg\": %s}\n",
		       (long long)now.tv_sec, now.tv_nsec / 1000, (int)getpid(), status, json ? json : "null");
	free(json);
	if (len < 0)
		return;
	fd = open(record_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
	if (fd >= 0) {
		if (write(fd, line, (size_t)len) != len)
			perror("keeperd: write");
		close(fd);
	}
	free(line);
}

static void answer_late(struct uloop_timeout *t)
{
	struct late_answer *a = container_of(t, struct late_answer, timer);

	ubus_complete_deferred_request(&conn.ctx, &a->req, answer_status);
	free(a);
}

static int notify(struct ubus_context *ctx, struct ubus_object *obj, struct ubus_request_data *req,
		  const char *method, struct blob_attr *msg)
{
	struct late_answer *a;
	int odd = misbehaving();

	(void)obj;
	(void)method;
	record(msg, odd ? answer_status : 0);
	if (!odd)
		return 0;
	if (delay_ms <= 0)
		return answer_status;
	a = calloc(1, sizeof(*a));
	if (!a)
		return UBUS_STATUS_NO_MEMORY;
	ubus_defer_request(ctx, req, &a->req);
	a->timer.cb = answer_late;
	uloop_timeout_set(&a->timer, delay_ms);
	return 0;
}

static const struct ubus_method methods[] = {
	{ .name = "notify", .handler = notify },
};

static struct ubus_object_type object_type = UBUS_OBJECT_TYPE("keeperd", methods);

static struct ubus_object object = {
	.name = "keeperd",
	.type = &object_type,
	.methods = methods,
	.n_methods = ARRAY_SIZE(methods),
};

static void connected(struct ubus_context *ctx)
{
	int fd;

	if (!no_object && ubus_add_object(ctx, &object) != 0) {
		fprintf(stderr, "keeperd: cannot register the object\n");
		exit(1);
	}
	if (ready_path) {
		fd = open(ready_path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
		if (fd >= 0)
			close(fd);
	}
}

int main(int argc, char **argv)
{
	int ch;

	clock_gettime(CLOCK_MONOTONIC, &started);
	while ((ch = getopt(argc, argv, "f:r:d:s:u:n")) != -1) {
		switch (ch) {
		case 'f':
			record_path = optarg;
			break;
		case 'r':
			ready_path = optarg;
			break;
		case 'd':
			delay_ms = atoi(optarg);
			break;
		case 's':
			answer_status = atoi(optarg);
			break;
		case 'u':
			until_ms = atoi(optarg);
			break;
		case 'n':
			no_object = 1;
			break;
		default:
			fprintf(stderr, "usage: keeperd -f FILE [-r READY] [-d MS] [-s STATUS] [-u MS] [-n]\n");
			return 2;
		}
	}
	if (!record_path) {
		fprintf(stderr, "keeperd: -f FILE is needed\n");
		return 2;
	}
	uloop_init();
	conn.cb = connected;
	ubus_auto_connect(&conn);
	uloop_run();
	ubus_auto_shutdown(&conn);
	uloop_done();
	return 0;
}
