file(READ ${IN} _text)
string(REPLACE "from serialization import" "from cpp_sdk_proto.serialization import" _text "${_text}")
file(WRITE ${OUT} "${_text}")
