// What TinyXML made of a document it read, counted from the tree: its objects
// (the document itself aside), its elements and the level of the deepest (the
// root stands at 1), the levels above each object, the pairs of
// attributes on each element and the characters of the names, values and
// texts it kept; and the least a scan of the document's text may charge for
// all that (XmlCheckDocumentLimits). For the tests and the fuzz target.
#pragma once

#include <tinyxml.h>

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "XmlDocumentLimits.h"

struct CTinyXmlWork {
    size_t objects = 0;
    size_t levels = 0;
    size_t pairs = 0;
    size_t characters = 0;
    size_t elements = 0;
    size_t deepest = 0;

    // Counts what lies under node, which stands `level` levels below the document.
    void Count(const TiXmlNode* node, size_t level = 0)
    {
        for (const TiXmlNode* child = node->FirstChild(); child; child = child->NextSibling()) {
            objects++;
            levels += level;
            characters += strlen(child->Value());
            if (const TiXmlElement* element = child->ToElement()) {
                elements++;
                deepest = std::max(deepest, level + 1);
                size_t attributes = 0;
                for (const TiXmlAttribute* a = element->FirstAttribute(); a; a = a->Next()) {
                    attributes++;
                    characters += strlen(a->Name()) + strlen(a->Value());
                }
                objects += attributes;
                pairs += attributes > 1 ? attributes * (attributes - 1) / 2 : 0;
            }
            Count(child, level + 1);
        }
    }

    // Whether TinyXML made no more than the scan counted.
    bool Within(const CXmlScanCount& counted) const
    {
        return deepest <= counted.deepest && elements <= counted.elements && objects <= counted.objects;
    }

    // The least a text of `bytes` that TinyXML made all this of may be charged.
    size_t LeastCharge(size_t bytes) const
    {
        return std::max(characters / XML_COST_MOST_BYTES_PER_UNIT,
                        objects + levels / XML_COST_LEVELS_PER_UNIT + pairs / XML_COST_ATTRIBUTE_PAIRS_PER_UNIT +
                            bytes / XML_COST_BYTES_PER_UNIT);
    }
};
