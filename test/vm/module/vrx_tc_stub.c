// SPDX-License-Identifier: GPL-2.0
/*
 * vrx_tc_stub: a stand-in for the DSL chip's packet-processing driver, for
 * the daemon's tests in a VM. It registers the generic netlink family
 * "vrx_tc_notify" with the multicast group "vrx_mcgrp" when loaded (and
 * unregisters it when removed), and multicasts one TC message to that group
 * for every write to one of its two sysfs files:
 *
 *   /sys/kernel/vrx_tc_stub/tc   "MODE ACTION BOND LINE": four decimal u32s;
 *       sends the well-formed message: genl header, then the attributes
 *       1..4 (8 bytes each) carrying these values; nlmsg_len 52.
 *   /sys/kernel/vrx_tc_stub/raw  "HEX": the payload after the genl header
 *       given as hexadecimal bytes (blanks between them are ignored, at most
 *       256 bytes, none at all is allowed); nlmsg_len is 20 + their count.
 *   /sys/kernel/vrx_tc_stub/burst "COUNT MODE ACTION BOND LINE": COUNT (at
 *       most 100000) of tc's message at once, as a driver whose line flaps
 *       would send them to a listener that reads none meanwhile.
 *
 * e.g.  echo 2 0 1 2 > /sys/kernel/vrx_tc_stub/tc
 *       echo 0c000100 01000000 ... > /sys/kernel/vrx_tc_stub/raw
 *       echo 2000 2 1 0 0 > /sys/kernel/vrx_tc_stub/burst
 *
 * With join_cap=1 joining the group needs CAP_NET_ADMIN, so that a listener
 * without it can resolve the group but not join it:
 *       insmod vrx_tc_stub.ko join_cap=1
 *
 * With spare_group=1 a group "vrx_spare" is registered ahead of "vrx_mcgrp",
 * so that after a reload "vrx_mcgrp" has another id than before:
 *       insmod vrx_tc_stub.ko spare_group=1
 *
 * A write with malformed text fails with EINVAL and sends nothing. A message
 * with no listener is dropped as any driver's would be; the kernel log line
 * "vrx_tc_stub: sent N payload bytes: R" tells the multicast's result, and
 * "vrx_tc_stub: burst of N messages sent" ends a burst.
 */
#include <linux/ctype.h>
#include <linux/kernel.h>
#include <linux/kobject.h>
#include <linux/module.h>
#include <linux/sysfs.h>
#include <net/genetlink.h>

#define VRX_TC_RAW_MAX 256
#define VRX_TC_BURST_MAX 100000
#define VRX_TC_CMD_NOTIFY 1
#define VRX_TC_ATTR_SIZE NLA_ALIGN(NLA_HDRLEN + sizeof(u32))

enum { VRX_TC_MODE = 1, VRX_TC_ACTION, VRX_TC_BOND, VRX_TC_LINENUM };

static bool join_cap;
module_param(join_cap, bool, 0444);
MODULE_PARM_DESC(join_cap, "joining vrx_mcgrp needs CAP_NET_ADMIN");

static bool spare_group;
module_param(spare_group, bool, 0444);
MODULE_PARM_DESC(spare_group, "register a group ahead of vrx_mcgrp, so that its id changes");

/* Not const: join_cap sets its flags before the family is registered. */
static struct genl_multicast_group vrx_tc_mcgrps[] = {
	{ .name = "vrx_spare" },
	{ .name = "vrx_mcgrp" },
};
#define VRX_TC_MCGRP (&vrx_tc_mcgrps[ARRAY_SIZE(vrx_tc_mcgrps) - 1])

/* Without spare_group only the last group, vrx_mcgrp, is registered. */
static struct genl_family vrx_tc_family = {
	.name = "vrx_tc_notify",
	.version = 1,
	.maxattr = VRX_TC_LINENUM,
	.module = THIS_MODULE,
	.mcgrps = VRX_TC_MCGRP,
	.n_mcgrps = 1,
};

static struct kobject *vrx_tc_kobj;

/* Multicasts the payload bytes as they are, after a genl header of our
 * family; the multicast's result goes to *sent. */
static int vrx_tc_multicast(const void *payload, size_t len, int *sent)
{
	struct sk_buff *skb;
	void *hdr;

	skb = genlmsg_new(len, GFP_KERNEL);
	if (!skb)
		return -ENOMEM;
	hdr = genlmsg_put(skb, 0, 0, &vrx_tc_family, 0, VRX_TC_CMD_NOTIFY);
	if (!hdr) {
		nlmsg_free(skb);
		return -EMSGSIZE;
	}
	skb_put_data(skb, payload, len);
	genlmsg_end(skb, hdr);
	*sent = genlmsg_multicast(&vrx_tc_family, skb, 0, vrx_tc_family.n_mcgrps - 1, GFP_KERNEL);
	return 0;
}

/* One message, with its kernel log line. */
static int vrx_tc_send(const void *payload, size_t len)
{
	int sent;
	int ret = vrx_tc_multicast(payload, len, &sent);

	if (!ret)
		pr_info("vrx_tc_stub: sent %zu payload bytes: %d\n", len, sent);
	return ret;
}

/* One attribute as the daemon expects it: length 8, the type, the value. */
static void vrx_tc_put_attr(u8 *at, u16 type, u32 value)
{
	struct nlattr nla = { .nla_len = nla_attr_size(sizeof(u32)), .nla_type = type };

	memcpy(at, &nla, sizeof(nla));
	memcpy(at + NLA_HDRLEN, &value, sizeof(value));
}

/* The four attributes of a well-formed message, carrying v's values. */
static void vrx_tc_put_attrs(u8 *payload, const u32 *v)
{
	int i;

	for (i = 0; i < 4; i++)
		vrx_tc_put_attr(payload + i * VRX_TC_ATTR_SIZE, VRX_TC_MODE + i, v[i]);
}

static ssize_t tc_store(struct kobject *kobj, struct kobj_attribute *attr,
			const char *buf, size_t count)
{
	u32 v[4];
	u8 payload[4 * VRX_TC_ATTR_SIZE];
	char tail;
	int ret;

	if (sscanf(buf, "%u %u %u %u %c", &v[0], &v[1], &v[2], &v[3], &tail) != 4)
		return -EINVAL;
	vrx_tc_put_attrs(payload, v);
	ret = vrx_tc_send(payload, sizeof(payload));
	return ret ? ret : count;
}

/* A listener's full buffer drops the messages it has no room for; the
 * multicast's result does not say so to a sender that sends on. */
static ssize_t burst_store(struct kobject *kobj, struct kobj_attribute *attr,
			   const char *buf, size_t count)
{
	u32 n, v[4], i;
	u8 payload[4 * VRX_TC_ATTR_SIZE];
	char tail;
	int sent, ret = 0;

	if (sscanf(buf, "%u %u %u %u %u %c", &n, &v[0], &v[1], &v[2], &v[3], &tail) != 5 ||
	    n > VRX_TC_BURST_MAX)
		return -EINVAL;
	vrx_tc_put_attrs(payload, v);
	for (i = 0; i < n && !ret; i++)
		ret = vrx_tc_multicast(payload, sizeof(payload), &sent);
	pr_info("vrx_tc_stub: burst of %u messages sent\n", i - (ret ? 1 : 0));
	return ret ? ret : count;
}

/* Hexadecimal text to bytes, blanks ignored; the count, or -EINVAL. */
static int vrx_tc_parse_hex(const char *buf, size_t count, u8 *out)
{
	int n = 0;
	size_t i = 0;

	while (i < count) {
		if (isspace(buf[i])) {
			i++;
			continue;
		}
		if (i + 1 >= count || n == VRX_TC_RAW_MAX || hex2bin(&out[n], &buf[i], 1))
			return -EINVAL;
		n++;
		i += 2;
	}
	return n;
}

static ssize_t raw_store(struct kobject *kobj, struct kobj_attribute *attr,
			 const char *buf, size_t count)
{
	u8 *payload;
	int n, ret;

	payload = kmalloc(VRX_TC_RAW_MAX, GFP_KERNEL);
	if (!payload)
		return -ENOMEM;
	n = vrx_tc_parse_hex(buf, count, payload);
	ret = n < 0 ? n : vrx_tc_send(payload, n);
	kfree(payload);
	return ret ? ret : count;
}

static struct kobj_attribute vrx_tc_attr_tc = __ATTR_WO(tc);
static struct kobj_attribute vrx_tc_attr_raw = __ATTR_WO(raw);
static struct kobj_attribute vrx_tc_attr_burst = __ATTR_WO(burst);

static struct attribute *vrx_tc_attrs[] = {
	&vrx_tc_attr_tc.attr,
	&vrx_tc_attr_raw.attr,
	&vrx_tc_attr_burst.attr,
	NULL,
};

static const struct attribute_group vrx_tc_group = { .attrs = vrx_tc_attrs };

static int __init vrx_tc_init(void)
{
	int ret;

	if (join_cap)
		VRX_TC_MCGRP->flags = GENL_MCAST_CAP_NET_ADMIN;
	if (spare_group) {
		vrx_tc_family.mcgrps = vrx_tc_mcgrps;
		vrx_tc_family.n_mcgrps = ARRAY_SIZE(vrx_tc_mcgrps);
	}
	/* The family first: a write to the files must find it registered. */
	ret = genl_register_family(&vrx_tc_family);
	if (ret)
		return ret;
	vrx_tc_kobj = kobject_create_and_add("vrx_tc_stub", kernel_kobj);
	ret = vrx_tc_kobj ? sysfs_create_group(vrx_tc_kobj, &vrx_tc_group) : -ENOMEM;
	if (ret) {
		kobject_put(vrx_tc_kobj);
		genl_unregister_family(&vrx_tc_family);
	}
	return ret;
}

static void __exit vrx_tc_exit(void)
{
	kobject_put(vrx_tc_kobj);
	genl_unregister_family(&vrx_tc_family);
}

module_init(vrx_tc_init);
module_exit(vrx_tc_exit);
MODULE_LICENSE("GPL");
MODULE_DESCRIPTION("Stand-in PPA driver: TC events on generic netlink family vrx_tc_notify");
