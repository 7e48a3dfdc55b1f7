/* What every rule and logger plug-in of this tree would otherwise write
 * out again: its information record, its initialisation entry, and a
 * constructor that allocates the record, initialises the kind's base and
 * fills the operation slots.
 *
 * A plug-in's record begins with the kind's base (`vantorel_rule_t rule`
 * or `vantorel_logger_t logger`); the slots the base calls with a base
 * pointer reach the plug-in's own functions, which take the record,
 * through small typed trampolines instead of casts between function
 * types.  Records come from the C heap, zeroed, as every record that
 * crosses the plug-in boundary does.
 *
 * C++ only; plug-ins written elsewhere use the C interface directly. */
#ifndef VANTOREL_PLUGIN_KIT_PRIVATE_H
#define VANTOREL_PLUGIN_KIT_PRIVATE_H

#include <cstdlib>
#include <type_traits>

#include "server/logger.h"
#include "server/plugin.h"
#include "server/rule.h"

namespace vantorel_plugin_kit {

/* The plug-in record whose first member is `base`. */
template <typename T, typename Base> T &self_of(Base *base)
{
	static_assert(std::is_standard_layout_v<T>, "a plug-in record is a plain record");
	return *reinterpret_cast<T *>(base);
}

template <typename F> vantorel_plugin_func_t plugin_func(F *function)
{
	return reinterpret_cast<vantorel_plugin_func_t>(function);
}

/* A zeroed record of type T, or ret_nomem with the report printed. */
template <typename T> ret_t allocate(T **record)
{
	T *n = static_cast<T *>(calloc(1, sizeof(T)));
	VANTOREL_RETURN_IF_NOMEM(n);
	*record = n;
	return ret_ok;
}

/* ------------------------------------------------------------- rules */

/* T begins with `vantorel_rule_t rule` and offers
 *   static void  init(T &);                         the fields beyond the base
 *   static ret_t match(T &, vantorel_connection_t *);
 *   static ret_t configure(T &, vantorel_config_node_t *, vantorel_virtual_server_t *);
 *   static void  release(T &);                      what the fields own
 * The rule base frees the record itself. */
template <typename T> ret_t rule_new(vantorel_rule_t **rule, vantorel_plugin_info_t *info)
{
	VANTOREL_RETURN_IF_FAIL(rule != NULL, ret_error);
	T *n = NULL;
	ret_t ret = allocate(&n);
	if (ret != ret_ok)
		return ret;

	vantorel_rule_init_base(&n->rule, info);
	n->rule.match = [](vantorel_rule_t *base, vantorel_connection_t *conn) -> ret_t {
		return T::match(self_of<T>(base), conn);
	};
	n->rule.configure = [](vantorel_rule_t *base, vantorel_config_node_t *conf,
	                       vantorel_virtual_server_t *vsrv) -> ret_t {
		return T::configure(self_of<T>(base), conf, vsrv);
	};
	n->rule.module.free = [](void *base) -> ret_t {
		T::release(self_of<T>(static_cast<vantorel_rule_t *>(base)));
		return ret_ok;
	};
	T::init(*n);
	*rule = &n->rule;
	return ret_ok;
}

/* ----------------------------------------------------------- loggers */

/* The operations of a logger kind, each taking the base record. */
struct logger_operations {
	ret_t (*init)(vantorel_logger_t *);
	ret_t (*release)(vantorel_logger_t *);
	ret_t (*flush)(vantorel_logger_t *);
	ret_t (*reopen)(vantorel_logger_t *);
	ret_t (*write_access)(vantorel_logger_t *, vantorel_connection_t *);
	ret_t (*write_error)(vantorel_logger_t *, vantorel_connection_t *);
	ret_t (*write_string)(vantorel_logger_t *, const char *);
};

/* The module slots of a logger reach its operations with the base
 * record; one pair of trampolines per operations table. */
template <const logger_operations &Ops> ret_t logger_module_init(void *module)
{
	return Ops.init(static_cast<vantorel_logger_t *>(module));
}

template <const logger_operations &Ops> ret_t logger_module_free(void *module)
{
	return Ops.release(static_cast<vantorel_logger_t *>(module));
}

/* T begins with `vantorel_logger_t logger`; `init_base` reads the
 * logger's configuration into the rest of the record.  A record that
 * fails there is released through the base, so `init_base` must leave
 * everything the release operation touches valid before it can fail. */
template <typename T, const logger_operations &Ops>
ret_t logger_new(vantorel_logger_t **logger, vantorel_config_node_t *config, vantorel_plugin_info_t *info,
                 ret_t (*init_base)(T *, vantorel_config_node_t *))
{
	VANTOREL_RETURN_IF_FAIL(logger != NULL, ret_error);
	T *n = NULL;
	ret_t ret = allocate(&n);
	if (ret != ret_ok)
		return ret;

	ret = vantorel_logger_init_base(&n->logger, info);
	if (ret != ret_ok) {
		free(n);
		return ret;
	}
	n->logger.module.init  = logger_module_init<Ops>;
	n->logger.module.free  = logger_module_free<Ops>;
	n->logger.flush        = Ops.flush;
	n->logger.reopen       = Ops.reopen;
	n->logger.write_access = Ops.write_access;
	n->logger.write_error  = Ops.write_error;
	n->logger.write_string = Ops.write_string;

	ret = init_base(n, config);
	if (ret < ret_ok) {
		vantorel_logger_free(&n->logger);
		return ret;
	}
	*logger = &n->logger;
	return ret_ok;
}

} // namespace vantorel_plugin_kit

/* The information record "vantorel_NAME_info" of a plug-in of KIND
 * (vantorel_rule, vantorel_logger, ...) made by CONSTRUCTOR.  Written at
 * file scope. */
#define VANTOREL_PLUGIN_KIT_RECORD(NAME, KIND, CONSTRUCTOR)                                     \
	extern "C" {                                                                              \
	VANTOREL_PLUGIN_EXPORT vantorel_plugin_info_t vantorel_##NAME##_info = {                  \
		KIND, vantorel_plugin_kit::plugin_func(CONSTRUCTOR), NULL, #NAME};                    \
	}

/* The record and the initialisation entry "vantorel_plugin_NAME_init",
 * for a plug-in whose loading has nothing to do. */
#define VANTOREL_PLUGIN_KIT_INFO(NAME, KIND, CONSTRUCTOR)                                       \
	VANTOREL_PLUGIN_KIT_RECORD(NAME, KIND, CONSTRUCTOR)                                       \
	extern "C" {                                                                              \
	VANTOREL_PLUGIN_EXPORT void vantorel_plugin_##NAME##_init(vantorel_plugin_loader_t *)     \
	{                                                                                         \
	}                                                                                         \
	}

/* A whole rule plug-in NAME from its record type TYPE (see rule_new):
 * the constructor "vantorel_rule_NAME_new", the record and the entry. */
#define VANTOREL_RULE_PLUGIN(NAME, TYPE)                                                        \
	extern "C" {                                                                              \
	VANTOREL_PLUGIN_EXPORT ret_t vantorel_rule_##NAME##_new(vantorel_rule_t **rule);          \
	}                                                                                         \
	VANTOREL_PLUGIN_KIT_INFO(NAME, vantorel_rule, vantorel_rule_##NAME##_new)                 \
	ret_t vantorel_rule_##NAME##_new(vantorel_rule_t **rule)                                  \
	{                                                                                         \
		return vantorel_plugin_kit::rule_new<TYPE>(rule, &vantorel_##NAME##_info);            \
	}

#endif /* VANTOREL_PLUGIN_KIT_PRIVATE_H */
