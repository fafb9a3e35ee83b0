// Every header of the binding toolkit that python.hpp held, for the sources that still include it.
#pragma once
#include "vexa_core/binding/call.hpp"
#include "vexa_core/binding/container.hpp"
#include "vexa_core/binding/context_manager.hpp"
#include "vexa_core/binding/error.hpp"
#include "vexa_core/binding/lock.hpp"
#include "vexa_core/binding/name.hpp"
#include "vexa_core/binding/object.hpp"
#include "vexa_core/binding/once.hpp"
#include "vexa_core/binding/stack.hpp"
