// Registration of the sample classes shared by the tests.
#include "OstrabaseTestSupport.h"

RZ_REGISTER_CLASS_NAMED(oztest::Shape, RZObject, "OZShape");
RZ_REGISTER_CLASS_NAMED(oztest::Tag, RZObject, "OZTag");
RZ_REGISTER_CLASS_NAMED(oztest::Plain, RZObject, "OZPlain");
