/*
 * Moves a node's five fields to or from a file in one shared order, stopping at the first failed
 * transfer.
 */
#include "partition/mcmcNode.h"

#include "platform/File.h"

bool mcmcNode::Write(tessel::File& f) const
{
    return f.WriteI32(next) && f.WriteI32(prev) && f.WriteI32(free_link) && f.WriteF64(row) &&
           f.WriteF64(col);
}

bool mcmcNode::Read(tessel::File& f)
{
    return f.ReadI32(next) && f.ReadI32(prev) && f.ReadI32(free_link) && f.ReadF64(row) &&
           f.ReadF64(col);
}
