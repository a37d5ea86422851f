/*
 * mem_vnode.h -- a driver whose segments live in memory, for testing the
 * core's segment access without any container file.  It takes part in the
 * encryption layer (no ZB_VNODE_NO_CRYPTO) like the ZEB driver.
 */
#ifndef ZEBLIB_TEST_MEM_VNODE_H
#define ZEBLIB_TEST_MEM_VNODE_H

#include "zeblib/handle.h"

#include <map>
#include <string>
#include <vector>

struct mem_segment {
    uint32_t arg;
    std::vector<unsigned char> value;
};

/* The segments of every mem_vnode handle, by image name. */
std::map<std::string, std::map<std::string, mem_segment>> &mem_images();

extern const zb_vnode mem_vnode;

#endif
