/* What every rule, logger, validator, encoder and handler plug-in of this
 * tree would otherwise write out again: its information record, its initialisation
 * entry, and a constructor that allocates the record, initialises the
 * kind's base and fills the operation slots.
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

#include "server/encoder.h"
#include "server/handler.h"
#include "server/handler_storage.h"
#include "server/logger.h"
#include "server/plugin.h"
#include "server/rule.h"
#include "server/validator.h"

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

/* -------------------------------------------------------- validators */

/* The properties record P of a validator plug-in begins with
 * `vantorel_validator_props_t base` and offers
 *   static ret_t init(P &, vantorel_server_t *);   the fields beyond the base
 *   static void  release(P &);                      what the fields own
 * `release` is also called after a failed `init`, on what it left. */
template <typename P> ret_t validator_props_free(vantorel_module_props_t *props)
{
	P &self = self_of<P>(props);
	P::release(self);
	return vantorel_validator_props_free_base(&self.base);
}

/* The properties of a validator: those at *props, or new ones made there
 * with the schemes `info` names (`methods` without one). */
template <typename P>
ret_t validator_props(vantorel_module_props_t **props, vantorel_server_t *srv, vantorel_plugin_info_validator_t *info,
                      vantorel_http_auth_t methods, P **self)
{
	if (*props == NULL) {
		P *n = NULL;
		ret_t ret = allocate(&n);
		if (ret != ret_ok)
			return ret;
		vantorel_validator_props_init_base(&n->base, validator_props_free<P>);
		n->base.valid_methods = info != NULL ? info->valid_methods : methods;
		ret = P::init(*n, srv);
		if (ret != ret_ok) {
			validator_props_free<P>(&n->base.base);
			return ret;
		}
		*props = &n->base.base;
	}
	*self = &self_of<P>(*props);
	return ret_ok;
}

/* The properties record P of `validator`, or NULL. */
template <typename P> P *validator_props_of(vantorel_validator_t *validator)
{
	static_assert(std::is_standard_layout_v<P>, "a plug-in record is a plain record");
	return reinterpret_cast<P *>(validator->module.props);
}

/* A validator record checking `support` with the given operations. */
inline ret_t validator_new(vantorel_validator_t **validator, vantorel_module_props_t *props,
                           vantorel_plugin_info_validator_t *info, vantorel_http_auth_t support,
                           ret_t (*check)(vantorel_validator_t *, vantorel_connection_t *),
                           ret_t (*add_headers)(vantorel_validator_t *, vantorel_connection_t *, vantorel_buffer_t *))
{
	VANTOREL_RETURN_IF_FAIL(validator != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(props != NULL, ret_error);
	vantorel_validator_t *n = NULL;
	ret_t ret = allocate(&n);
	if (ret != ret_ok)
		return ret;

	vantorel_validator_init_base(n, &self_of<vantorel_validator_props_t>(props), info);
	n->check       = check;
	n->add_headers = add_headers;
	n->support     = support;
	n->module.free = [](void *base) -> ret_t {
		return vantorel_validator_free_base(static_cast<vantorel_validator_t *>(base));
	};
	*validator = n;
	return ret_ok;
}

/* ---------------------------------------------------------- encoders */

/* T derives from vantorel_encoder_t and offers
 *   static ret_t init(T &);                 when the module starts
 *   static void  release(T &);              what the fields own
 *   static ret_t add_headers(T &, vantorel_buffer_t *);
 *   static ret_t encode(T &, vantorel_buffer_t *in, vantorel_buffer_t *out);
 *   static ret_t flush(T &, vantorel_buffer_t *in, vantorel_buffer_t *out);
 * The record itself is freed here, after `release`. */
template <typename T> T &encoder_of(vantorel_encoder_t *base)
{
	static_assert(std::is_base_of_v<vantorel_encoder_t, T>, "an encoder record derives from the base");
	return static_cast<T &>(*base);
}

template <typename T> ret_t encoder_new(vantorel_encoder_t **encoder, vantorel_plugin_info_t *info)
{
	if (encoder == NULL)
		return ret_error;
	T *n = static_cast<T *>(calloc(1, sizeof(T)));
	if (n == NULL)
		return ret_nomem;

	/* Through the base: T's operations have the slots' names. */
	vantorel_encoder_t &slots = *n;
	vantorel_encoder_init_base(&slots, info);
	slots.module.init = [](void *module) -> ret_t {
		return T::init(encoder_of<T>(static_cast<vantorel_encoder_t *>(module)));
	};
	slots.module.free = [](void *module) -> ret_t {
		T &self = encoder_of<T>(static_cast<vantorel_encoder_t *>(module));
		T::release(self);
		free(&self);
		return ret_ok;
	};
	slots.add_headers = [](vantorel_encoder_t *base, vantorel_buffer_t *buf) -> ret_t {
		return T::add_headers(encoder_of<T>(base), buf);
	};
	slots.encode = [](vantorel_encoder_t *base, vantorel_buffer_t *in, vantorel_buffer_t *out) -> ret_t {
		return T::encode(encoder_of<T>(base), in, out);
	};
	slots.flush = [](vantorel_encoder_t *base, vantorel_buffer_t *in, vantorel_buffer_t *out) -> ret_t {
		return T::flush(encoder_of<T>(base), in, out);
	};
	*encoder = &slots;
	return ret_ok;
}

/* ---------------------------------------------------------- handlers */

/* T begins with `vantorel_handler_t handler` and offers
 *   static ret_t init(T &);                         when the module starts
 *   static void  release(T &);                      what the fields own
 *   static ret_t step(T &, vantorel_buffer_t *);
 *   static ret_t add_headers(T &, vantorel_buffer_t *);
 * The record comes zeroed with its base initialised and these slots
 * filled; the caller sets what else it offers.  A handler lives for one
 * request: its record comes from the thread's slab of handler records
 * (handler_storage.h), and the handler base gives it back. */
template <typename T>
ret_t handler_new(T **record, vantorel_connection_t *conn, vantorel_module_props_t *props,
                  vantorel_plugin_info_handler_t *info)
{
	T *n = static_cast<T *>(vantorel_handler_storage_take(sizeof(T)));
	VANTOREL_RETURN_IF_NOMEM(n);

	vantorel_handler_init_base(&n->handler, conn, props != NULL ? &self_of<vantorel_handler_props_t>(props) : NULL,
	                           info);
	n->handler.module.init = [](void *base) -> ret_t {
		return T::init(self_of<T>(static_cast<vantorel_handler_t *>(base)));
	};
	n->handler.module.free = [](void *base) -> ret_t {
		T::release(self_of<T>(static_cast<vantorel_handler_t *>(base)));
		return ret_ok;
	};
	n->handler.step = [](vantorel_handler_t *base, vantorel_buffer_t *buffer) -> ret_t {
		return T::step(self_of<T>(base), buffer);
	};
	n->handler.add_headers = [](vantorel_handler_t *base, vantorel_buffer_t *buffer) -> ret_t {
		return T::add_headers(self_of<T>(base), buffer);
	};
	*record = n;
	return ret_ok;
}

/* The properties record P of a handler plug-in begins with
 * `vantorel_handler_props_t base` and offers
 *   static void init(P &);       the fields beyond the base
 *   static void release(P &);    what the fields own */
template <typename P> ret_t handler_props_free(vantorel_module_props_t *props)
{
	P &self = self_of<P>(props);
	P::release(self);
	return vantorel_handler_props_free_base(&self.base);
}

/* The properties at *props, made there on first use. */
template <typename P> ret_t handler_props(vantorel_module_props_t **props, P **self)
{
	VANTOREL_RETURN_IF_FAIL(props != NULL, ret_error);
	if (*props == NULL) {
		P *n = NULL;
		ret_t ret = allocate(&n);
		if (ret != ret_ok)
			return ret;
		vantorel_handler_props_init_base(&n->base, handler_props_free<P>);
		P::init(*n);
		*props = &n->base.base;
	}
	*self = &self_of<P>(*props);
	return ret_ok;
}

/* The properties P at `props`, or NULL for none or another plug-in's. */
template <typename P> P *handler_props_of(vantorel_module_props_t *props)
{
	return props != NULL && props->free == handler_props_free<P> ? &self_of<P>(props) : NULL;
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

/* A whole encoder plug-in NAME from its record type TYPE (see
 * encoder_new): the constructor "vantorel_encoder_NAME_new", the record
 * and the entry. */
#define VANTOREL_ENCODER_PLUGIN(NAME, TYPE)                                                     \
	extern "C" {                                                                              \
	VANTOREL_PLUGIN_EXPORT ret_t vantorel_encoder_##NAME##_new(vantorel_encoder_t **encoder); \
	}                                                                                         \
	VANTOREL_PLUGIN_KIT_INFO(NAME, vantorel_encoder, vantorel_encoder_##NAME##_new)           \
	ret_t vantorel_encoder_##NAME##_new(vantorel_encoder_t **encoder)                         \
	{                                                                                         \
		return vantorel_plugin_kit::encoder_new<TYPE>(encoder, &vantorel_##NAME##_info);      \
	}

/* The information record "vantorel_NAME_info" of handler plug-in NAME,
 * made by CONSTRUCTOR and configured by CONFIGURE, for the request
 * methods METHODS, and its initialisation entry.  Written at file
 * scope. */
#define VANTOREL_HANDLER_PLUGIN_INFO(NAME, CONSTRUCTOR, CONFIGURE, METHODS)                     \
	extern "C" {                                                                              \
	VANTOREL_PLUGIN_EXPORT vantorel_plugin_info_handler_t vantorel_##NAME##_info = {          \
		{vantorel_handler, vantorel_plugin_kit::plugin_func(CONSTRUCTOR),                      \
		 vantorel_plugin_kit::plugin_func(CONFIGURE), #NAME},                                  \
		vantorel_http_method_t(METHODS)};                                                      \
	VANTOREL_PLUGIN_EXPORT void vantorel_plugin_##NAME##_init(vantorel_plugin_loader_t *)     \
	{                                                                                         \
	}                                                                                         \
	}

/* The declarations, the information record and the entry of validator
 * plug-in NAME checking METHODS; the plug-in defines its constructor
 * "vantorel_validator_NAME_new" and configuration reader
 * "vantorel_validator_NAME_configure". */
#define VANTOREL_VALIDATOR_PLUGIN(NAME, METHODS)                                                 \
	extern "C" {                                                                              \
	VANTOREL_PLUGIN_EXPORT ret_t vantorel_validator_##NAME##_new(vantorel_validator_t **validator, \
	                                                             vantorel_module_props_t *props);  \
	VANTOREL_PLUGIN_EXPORT ret_t vantorel_validator_##NAME##_configure(                          \
		vantorel_config_node_t *conf, vantorel_server_t *srv, vantorel_module_props_t **props,   \
		vantorel_plugin_info_validator_t *info);                                                 \
	VANTOREL_PLUGIN_EXPORT vantorel_plugin_info_validator_t vantorel_##NAME##_info = {            \
		{vantorel_validator, vantorel_plugin_kit::plugin_func(vantorel_validator_##NAME##_new),  \
		 vantorel_plugin_kit::plugin_func(vantorel_validator_##NAME##_configure), #NAME},        \
		METHODS};                                                                                \
	VANTOREL_PLUGIN_EXPORT void vantorel_plugin_##NAME##_init(vantorel_plugin_loader_t *)     \
	{                                                                                         \
	}                                                                                         \
	}

#endif /* VANTOREL_PLUGIN_KIT_PRIVATE_H */
