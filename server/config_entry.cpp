/* Configuration entries: see server/config_entry.h. */
#include "server/config_entry.h"

#include <cstdio>
#include <cstdlib>

namespace {

// Handed to vantorel_avl_free for the users table, whose values are heap texts the entry owns.
void free_user(void *value)
{
	free(value);
}

// Gives printf a valid string for %s even when the buffer is absent or has no storage yet. The
// pointer is borrowed from the buffer, so it must not be kept or freed.
const char *text_of(vantorel_buffer_t *buf)
{
	return buf != NULL && buf->buf != NULL ? buf->buf : "";
}

// Takes the address of the field so that it can be set to NULL once the buffer is gone; a second
// release then finds nothing to do.
void release_buffer(vantorel_buffer_t **buf)
{
	if (*buf == NULL)
		return;
	vantorel_buffer_free(*buf);
	*buf = NULL;
}

void release_props(vantorel_module_props_t **props)
{
	if (*props == NULL)
		return;
	vantorel_module_props_free(*props);
	*props = NULL;
}

} // namespace

// Gives each field the value that vantorel_config_entry_complete reads as unset. Nothing is
// released here, so this suits fresh storage or an entry that only borrows; on an entry that owns
// its data the pointers would be lost.
ret_t vantorel_config_entry_init(vantorel_config_entry_t *entry)
{
	VANTOREL_RETURN_IF_FAIL(entry != NULL, ret_error);

	entry->document_root        = NULL;
	entry->only_secure          = false;
	entry->access               = NULL;
	entry->handler_new_func     = NULL;
	entry->handler_methods      = http_unknown;
	entry->handler_properties   = NULL;
	entry->validator_new_func   = NULL;
	entry->validator_properties = NULL;
	entry->auth_realm           = NULL;
	entry->authentication       = http_auth_nothing;
	entry->users                = NULL;
	entry->expiration           = vantorel_expiration_none;
	entry->expiration_time      = 0;
	entry->encoders             = NULL;
	entry->headers              = NULL;
	return ret_ok;
}

ret_t vantorel_config_entry_new(vantorel_config_entry_t **entry)
{
	VANTOREL_RETURN_IF_FAIL(entry != NULL, ret_error);

	vantorel_config_entry_t *n = (vantorel_config_entry_t *)malloc(sizeof(vantorel_config_entry_t));
	VANTOREL_RETURN_IF_NOMEM(n);

	// malloc leaves the record's contents undefined, and both mrproper and complete decide by
	// testing its fields, so they are set before the caller sees the entry.
	vantorel_config_entry_init(n);
	*entry = n;
	return ret_ok;
}

// Only the owned pointers are reset. Constructors, methods, authentication and expiration keep
// their values, so an entry to be filled again needs vantorel_config_entry_init first.
ret_t vantorel_config_entry_mrproper(vantorel_config_entry_t *entry)
{
	VANTOREL_RETURN_IF_FAIL(entry != NULL, ret_error);

	release_props(&entry->handler_properties);
	release_props(&entry->validator_properties);

	if (entry->access != NULL) {
		vantorel_access_free(entry->access);
		entry->access = NULL;
	}
	release_buffer(&entry->document_root);
	release_buffer(&entry->auth_realm);
	release_buffer(&entry->headers);

	if (entry->users != NULL) {
		vantorel_avl_free(entry->users, free_user);
		entry->users = NULL;
	}
	/* The encoder table's values are constructors, not owned. */
	if (entry->encoders != NULL) {
		vantorel_avl_free(entry->encoders, NULL);
		entry->encoders = NULL;
	}
	return ret_ok;
}

// For entries from vantorel_config_entry_new only: the record itself goes back to the heap. One
// embedded in another structure takes mrproper instead.
ret_t vantorel_config_entry_free(vantorel_config_entry_t *entry)
{
	VANTOREL_RETURN_IF_FAIL(entry != NULL, ret_error);

	vantorel_config_entry_mrproper(entry);
	free(entry);
	return ret_ok;
}

// Copies pointers, not what they point to, so each source must outlive the entry. The order of
// calls sets the priority, because a field once filled is not replaced.
ret_t vantorel_config_entry_complete(vantorel_config_entry_t *entry, vantorel_config_entry_t *source)
{
	VANTOREL_RETURN_IF_FAIL(entry != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(source != NULL, ret_error);

	/* A constructor is taken with its own methods and properties, or not
	 * at all: another rule's properties belong to another plug-in. */
	if (entry->handler_new_func == NULL && source->handler_new_func != NULL) {
		// The constructor alone decides. If the first source has one with NULL properties and the
		// second has both, the entry keeps the first constructor and NULL.
		entry->handler_new_func   = source->handler_new_func;
		entry->handler_methods    = source->handler_methods;
		entry->handler_properties = source->handler_properties;
	}
	if (entry->validator_new_func == NULL && source->validator_new_func != NULL) {
		entry->validator_new_func   = source->validator_new_func;
		entry->validator_properties = source->validator_properties;
	}

	if (entry->authentication == http_auth_nothing)
		entry->authentication = source->authentication;
	// False counts as unset, so a true from any source sticks: a rule of higher priority cannot
	// switch off what a later one demands.
	if (!entry->only_secure)
		entry->only_secure = source->only_secure;
	if (entry->access == NULL)
		entry->access = source->access;
	if (entry->document_root == NULL)
		entry->document_root = source->document_root;
	if (entry->auth_realm == NULL)
		entry->auth_realm = source->auth_realm;
	if (entry->users == NULL)
		entry->users = source->users;
	// Type and time move as a pair. After a source with _time and 3600, one with _epoch and 0
	// changes nothing; after _epoch and 0, a later 3600 is not picked up.
	if (entry->expiration == vantorel_expiration_none && source->expiration != vantorel_expiration_none) {
		entry->expiration      = source->expiration;
		entry->expiration_time = source->expiration_time;
	}
	if (entry->encoders == NULL)
		entry->encoders = source->encoders;
	if (entry->headers == NULL)
		entry->headers = source->headers;
	return ret_ok;
}

ret_t vantorel_config_entry_set_handler(vantorel_config_entry_t *entry, vantorel_plugin_info_t *plugin_info)
{
	VANTOREL_RETURN_IF_FAIL(entry != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(plugin_info != NULL, ret_error);

	// Must come before the cast below: valid_methods exists only in a handler plug-in's record.
	if (plugin_info->type != vantorel_handler) {
		VANTOREL_PRINT_AT("Directory '%s' has not a handler module!\n", text_of(entry->document_root));
		return ret_error;
	}
	entry->handler_new_func = (vantorel_handler_func_new_t)plugin_info->instance;
	entry->handler_methods  = VANTOREL_PLUGIN_INFO_HANDLER(plugin_info)->valid_methods;
	return ret_ok;
}

ret_t vantorel_config_entry_add_encoder(vantorel_config_entry_t *entry, vantorel_buffer_t *name,
                                        vantorel_plugin_info_t *plugin_info)
{
	VANTOREL_RETURN_IF_FAIL(entry != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(name != NULL, ret_error);
	VANTOREL_RETURN_IF_FAIL(plugin_info != NULL, ret_error);

	// The table is created at the first encoder, so NULL still means unset to complete. Call this
	// on an entry that owns its table: a completed one shares the table of its source, which would
	// gain the encoder too.
	if (entry->encoders == NULL) {
		ret_t ret = vantorel_avl_new(&entry->encoders);
		if (ret != ret_ok)
			return ret;
	}
	// The table keeps the constructor, not the plug-in record; the result of the insertion is the
	// caller's to check.
	return vantorel_avl_add(entry->encoders, name, (void *)plugin_info->instance);
}

ret_t vantorel_config_entry_print(vantorel_config_entry_t *entry)
{
	VANTOREL_RETURN_IF_FAIL(entry != NULL, ret_error);

	printf("document_root:             %s\n", text_of(entry->document_root));
	printf("only_secure:               %d\n", entry->only_secure);
	printf("access:                    %p\n", (void *)entry->access);
	printf("handler_new                %p\n", (void *)entry->handler_new_func);
	printf("http_methods:              0x%x\n", (unsigned int)entry->handler_methods);
	printf("handler_properties:        %p\n", (void *)entry->handler_properties);
	printf("validator_new:             %p\n", (void *)entry->validator_new_func);
	printf("validator_properties:      %p\n", (void *)entry->validator_properties);
	printf("auth_realm:                %s\n", text_of(entry->auth_realm));
	printf("users:                     %p\n", (void *)entry->users);
	printf("expiration type:           %d\n", (int)entry->expiration);
	// time_t differs in width between platforms, so it is cast to match %lu.
	printf("expiration_time            %lu\n", (unsigned long)entry->expiration_time);
	printf("encoders_accepted          %p\n", (void *)entry->encoders);
	return ret_ok;
}
